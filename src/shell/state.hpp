#pragma once
// The shell's managed state: kept once for the life of the application and fetched by type.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::shell {

// The system clipboard's handle, made by its first user and kept. Until the clipboard commands
// arrive nothing makes one.
struct Clipboard {
  std::mutex mutex;
  std::optional<std::shared_ptr<void>> handle;
};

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
