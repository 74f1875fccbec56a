#pragma once
// The files last dropped on the main window, as the desktop reported them.
//
// A drop reaches the program twice: natively, with its paths, and in the main page, which then
// asks for a transfer of the paths it saw. The page's list is trusted only when it matches a drop
// remembered here, made on the main window less than DROP_LIFETIME ago; each drop is used once.
//
// store_native_drop and take_native_drop run on the main thread; a task asks for a drop with
// take_native_drop_on_main.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::app {

inline constexpr std::chrono::seconds DROP_LIFETIME{120};

using Paths = std::vector<std::filesystem::path>;

struct PendingDrop {
  runtime::Clock::time_point deadline;
  Paths paths;  // every one absolute, in the order dropped
};

// Managed state: at most one remembered drop; a newer one replaces it.
struct NativeDrop {
  std::mutex mutex;
  std::optional<PendingDrop> pending;
  // Ages the remembered drop; tests put a manual clock here.
  runtime::Clock* clock = &runtime::real_clock();
};

// Remembers `paths` for DROP_LIFETIME when there is at least one and all are absolute; otherwise
// forgets any earlier drop. Whether the paths exist is not checked.
void store_native_drop(NativeDrop& drop, const Paths& paths);

// Takes the remembered drop out of the slot, whatever it holds, and gives its paths when it has
// not expired and `page_paths` names the same paths in the same order.
std::optional<Paths> take_native_drop(NativeDrop& drop, const Paths& page_paths);

// take_native_drop on the main loop, for a task: the answer comes back when the loop has run it
// (nothing when the loop went away first).
runtime::Task<std::optional<Paths>> take_native_drop_on_main(runtime::MainLoop& loop,
                                                             std::shared_ptr<NativeDrop> drop, Paths page_paths);

}  // namespace ostrel::app
