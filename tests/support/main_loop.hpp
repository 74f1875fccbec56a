#pragma once
// Waiting in a test on the GLib main loop of the thread: the desktop's callbacks run meanwhile.

#include <glib.h>

#include <chrono>
#include <thread>

namespace ostrel::testing {

// Iterates the default main context until `done` holds and says whether it did; the bound only
// stops a broken test.
template <class F>
bool run_main_loop_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ostrel::testing
