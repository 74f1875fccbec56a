#pragma once
// Runs one task to its end on a single-threaded runtime of its own: for tests of an operation
// that awaits something (a write of the data directory) but needs no network.

#include "runtime/runtime.hpp"

namespace ostrel::testing {

template <class T>
runtime::ResultOf<T> run_task(runtime::Task<T> task) {
  auto runtime = runtime::Runtime::single_threaded();
  return runtime.block_on(std::move(task));
}

}  // namespace ostrel::testing
