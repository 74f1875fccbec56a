#pragma once
// The writer of the data directory's files. history.json and the transfer records with their
// checkpoints are written and removed on one thread of the writer's own, in the order they were
// asked for, so that no flush to the disk happens under the main lock or on a thread that runs
// tasks (the GTK main thread included).
//
// A change is encoded under the main lock and queued before that lock is released: the order of
// the queue is then the order of the changes, and the last write of a file carries the last
// state. The caller releases the lock and, where the result matters, awaits the PendingWrite.
//
// StoreWriter: every member may be called from any thread, with or without the main lock held
// (it takes only a lock of its own, never while a write runs). `done` callbacks run on the
// writer's thread with no lock held.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace ostrel::model {

// The file-system calls the writer makes; tests put in one that fails or holds chosen writes.
// Called on the writer's thread only, one call at a time.
class StoreFs {
 public:
  virtual ~StoreFs() = default;
  // base::write_atomic.
  virtual Status write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes) = 0;
  // Removes one file; a missing file is no failure.
  virtual Status remove(const std::filesystem::path& file) = 0;
};

// The system's file system. Lives for the whole process.
StoreFs& real_store_fs();

// The result of one queued write, for the task that waits on it.
class PendingWrite {
 public:
  PendingWrite() = default;
  PendingWrite(runtime::OneshotReceiver<Status> result, std::future<Status> blocking)
      : result_(std::move(result)), blocking_(std::move(blocking)) {}
  // The write's result: its error wrapped in the sentence it was queued with. Taken once, by
  // one of the two.
  runtime::Task<Status> result();
  // As result(), blocking the calling thread: for blocking-pool jobs only, never on a thread that
  // runs tasks or while holding the main lock.
  Status wait();

 private:
  runtime::OneshotReceiver<Status> result_;
  std::future<Status> blocking_;
};

class StoreWriter {
 public:
  using Done = std::function<void(const Status&)>;

  // `fs` must outlive the writer.
  explicit StoreWriter(StoreFs& fs = real_store_fs());
  // Runs everything still queued, then ends the thread: nothing asked for is lost at shut-down.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Queues a write of `dir`/`name`. A failure becomes `failure` (one sentence) with the system's
  // error as its cause; `done` gets the result.
  void write(std::filesystem::path dir, std::string name, Bytes bytes, std::string failure, Done done);
  // As above, for a task that awaits the result.
  PendingWrite write(std::filesystem::path dir, std::string name, Bytes bytes, std::string failure);
  // Queues the removal of `files`, after every write queued before; failures are ignored.
  void remove(std::vector<std::filesystem::path> files);

  // Blocks until everything queued before the call is done: for start-up, shut-down and tests,
  // never on a thread that runs tasks.
  void flush();

 private:
  struct Write {
    std::filesystem::path dir;
    std::string name;
    Bytes bytes;
    std::string failure;
    Done done;
  };
  struct Remove {
    std::vector<std::filesystem::path> files;
  };
  using Work = std::variant<Write, Remove>;

  void push(Work work);
  void run();
  void perform(Work& work);

  StoreFs& fs_;
  std::mutex mutex_;
  std::condition_variable wake_;     // work queued, or the writer is stopping
  std::condition_variable drained_;  // `finished_` moved on
  std::deque<Work> queue_;
  std::uint64_t queued_ = 0;    // items ever queued
  std::uint64_t finished_ = 0;  // items done, in queue order
  bool stopping_ = false;
  std::thread thread_;  // last: started once the rest is built
};

}  // namespace ostrel::model
