#pragma once
// A single-threaded runtime and a manual clock that drives it: tasks are spawned, time moves by
// advance(), and every wake-up happens on the test's own thread, in a fixed order.

#include <gtest/gtest.h>

#include <chrono>

#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::runtime::testing {

using namespace std::chrono_literals;

class ManualRuntimeTest : public ::testing::Test {
 protected:
  // Starts `task` and runs it (and whatever it woke) until nothing is ready.
  template <class T>
  JoinHandle<T> start(Task<T> task) {
    auto handle = spawn(runtime.executor(), std::move(task));
    runtime.run_until_idle();
    return handle;
  }
  void advance(Clock::duration d) { clock.advance(d); }
  void settle() { runtime.run_until_idle(); }

  // The result of a finished task; the test fails when it has not finished.
  template <class T>
  ResultOf<T> result(JoinHandle<T>& handle) {
    EXPECT_TRUE(handle.is_finished());
    return runtime.block_on(handle.join());
  }

  Runtime runtime = Runtime::single_threaded();
  ManualClock clock{&runtime};
};

}  // namespace ostrel::runtime::testing
