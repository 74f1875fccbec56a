#pragma once
// Internal to the receive: the disk of one receive and the calls that reach it on the blocking pool.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "files/receive_fs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::files::detail {

using runtime::Task;

inline std::unexpected<Error> wrap(const Error& error, std::string_view message) {
  return std::unexpected(error.wrapped(std::string(message)));
}

// The disk of one receive. Every call runs on the blocking pool under `mutex`, so the removal of
// the staging folder after an abandonment waits for a call still in flight and nothing is created
// in the folder while it is being removed. The steps of small files, which the write queue makes on
// several lanes at once, share it; every other call holds it alone.
//
// `tasks` owns the disk work that outlives the step that started it: the write queue's lanes and
// the removal of an abandoned staging folder.
struct Disk {
  explicit Disk(ReceiveFs& filesystem, runtime::TaskTracker background = runtime::TaskTracker())
      : fs(filesystem), tasks(std::move(background)) {}
  ReceiveFs& fs;
  runtime::TaskTracker tasks;
  std::shared_mutex mutex;
};
using DiskPtr = std::shared_ptr<Disk>;

// Not a coroutine itself. Callers name their lambda before awaiting this: GCC 12 destroys a
// lambda temporary written inside a co_await expression twice.
template <class F>
Task<runtime::ResultOf<std::invoke_result_t<F&, ReceiveFs&>>> on_disk(DiskPtr disk, F call) {
  auto job = [disk = std::move(disk), call = std::move(call)]() mutable {
    std::lock_guard lock(disk->mutex);
    return call(disk->fs);
  };
  return runtime::spawn_blocking(std::move(job));
}

// Removes `folder` and all it holds; failures are ignored.
Task<void> remove_on_disk(DiskPtr disk, std::filesystem::path folder);

}  // namespace ostrel::files::detail
