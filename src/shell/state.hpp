#pragma once
// The shell's managed state: kept once for the life of the application and fetched by type. The
// state the commands fetch (the clipboard, the drafts, the drop) is the application's (app/).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::shell {

// What the drain needs of the running application; managed at the end of setup, so its presence
// says that setup finished.
struct Background {
  runtime::JoinHandle<void> endpoint_task;  // only asked whether it has finished
  std::shared_ptr<runtime::TaskTracker> tracker;  // the offer-toast tasks; never closed
  // Set by the drain just before its final exit request, which the exit hook then lets through.
  std::atomic<bool> closing{false};
};

// The instant the main window last lost the keyboard focus; the tray's click rule reads it.
struct BlurredAt {
  std::mutex mutex;
  std::optional<runtime::Clock::time_point> at;
  // Times the focus changes; tests put a manual clock here.
  runtime::Clock* clock = &runtime::real_clock();
};

}  // namespace ostrel::shell
