#pragma once
// Core's events turned into what the user sees: page events, the message sound, attention
// requests and offer toasts; and the one table of page events that native code sends.
//
// The sink may be called from any thread, any number at once. It never blocks on the main
// thread: everything that touches a window goes there as exactly one closure per event, posted
// to the application's one queue of main-thread work, so the windows see the events in the
// order they were raised (two events raised by one thread in that order; events of different
// threads in the order their posts reached the queue). Nothing thrown inside reaches the raiser
// or the main loop.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "desktop/app_handle.hpp"
#include "model/events.hpp"
#include "runtime/task.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::app {

// The page events native code sends; the pages listen to exactly these. Payloads and receivers:
//   "change"          null                               all windows
//   "progress"        [transfer id, bytes done]          all windows
//   "speed"           [transfer id, bytes per second]    all windows
//   "notice"          the user message (string)          all windows; "main" for a failed save
//                                                        of the floating windows
//   "focus-offer"     transfer id of an incoming offer   all windows (a toast was activated);
//                                                        "main" (a floating window was clicked)
//   "widget-contact"  the floating window's target id    "main"
//   "highlight"       null                               "widget-<target>", already open
//   "drop-error"      the user message (string)          "widget-<target>", its drop failed
inline constexpr std::string_view CHANGE_EVENT = "change";
inline constexpr std::string_view PROGRESS_EVENT = "progress";
inline constexpr std::string_view SPEED_EVENT = "speed";
inline constexpr std::string_view NOTICE_EVENT = "notice";
inline constexpr std::string_view FOCUS_OFFER_EVENT = "focus-offer";
inline constexpr std::string_view WIDGET_CONTACT_EVENT = "widget-contact";
inline constexpr std::string_view HIGHLIGHT_EVENT = "highlight";
inline constexpr std::string_view DROP_ERROR_EVENT = "drop-error";

// A page event for every window.
struct PageEvent {
  std::string_view name;
  json::Json payload;
};

// The page event `event` becomes: Change, Progress, Speed and Notice become one; the others
// become window work, a sound or a toast instead.
std::optional<PageEvent> page_event_of(const model::CoreEvent& event);

// True from the moment a message sound starts until it has finished, so at most one plays.
extern std::atomic<bool> sound_playing;

// Plays the message sound and then clears the flag it is given; a blocking job.
using SoundPlayer = std::function<void(std::atomic<bool>& playing)>;

// What the sink works with.
struct SinkServices {
  std::shared_ptr<desktop::AppHandle> app;
  // Every offer-toast task is started tracked here, so the drain waits for it.
  std::shared_ptr<runtime::TaskTracker> tracker;
  // The async runtime: toast tasks run on it, the sound on its blocking pool.
  runtime::Executor executor;
  SoundPlayer play_sound;  // empty: the built-in incoming-message sound
};

// Turns one event into its page event, sound, attention request or toast task. Any thread;
// never fails towards its caller: a failure inside (a refused send, a missing window, a throw)
// is ignored and that event is lost.
void forward_core_event(const SinkServices& services, model::CoreEvent event) noexcept;

// The sink handed to Core: forward_core_event on the calling thread with `services`.
model::EventSink make_event_sink(SinkServices services);
// The sink of the running application.
model::EventSink make_event_sink(desktop::App& app, std::shared_ptr<runtime::TaskTracker> tracker,
                                 runtime::Executor executor);

}  // namespace ostrel::app
