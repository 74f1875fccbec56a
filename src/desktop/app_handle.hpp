#pragma once
// What the feature modules use of the running application to reach the user: managed state,
// posting to the main thread, page events, and the few window questions and requests that
// events and toasts make. A small interface so that the event sink and the toast task can be
// tested against a recording fake instead of real windows.
//
// `post` and `state` may be called from any thread; every other member only on the main thread
// (the real handle asserts it). A handle is shared by the sink and the tasks it starts, and must
// outlive every closure posted through it.

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/managed.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::desktop {

class App;

// A main loop too, so that a task can await work on the main thread with runtime::post_to.
class AppHandle : public runtime::MainLoop {
 public:
  // Runs `fn` on the main thread after every closure posted before it, never inline.
  void post(std::function<void()> fn) override = 0;
  virtual ManagedState& state() = 0;

  // Sends the page event `name` to every window's page, or to the windows labelled `label`.
  virtual Status emit_all(std::string_view name, const json::Json& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view name, const json::Json& payload) = 0;

  // Whether a window has that label.
  virtual bool has_window(std::string_view label) = 0;
  // Whether the window labelled `label` has the keyboard focus; fails when there is none.
  virtual Result<bool> has_focus(std::string_view label) = 0;
  // Asks for the user's attention to the window, of the informational kind (its taskbar entry
  // flashes; the window manager ignores the request for the active window); fails when there
  // is no such window.
  virtual Status request_attention(std::string_view label) = 0;
  // The attention request of draw_attention for the window `label`, which does not have the
  // focus: `text` in the tray, the window shown beside it without the focus, the urgency hint
  // (desktop::show_attention); fails when there is no such window.
  virtual Status show_attention(std::string_view label, std::string text) = 0;
  // Brings the window `label` forward: restored, placed, shown and focused
  // (desktop::show_main_window); nothing when there is no such window.
  virtual void show_window(std::string_view label) = 0;
  // Closes and forgets the window `label`; nothing when there is no such window.
  virtual void close_window(std::string_view label) = 0;
};

// The handle of the running application: its windows and the page bridge. `app` must outlive it.
std::shared_ptr<AppHandle> app_handle(App& app);

}  // namespace ostrel::desktop
