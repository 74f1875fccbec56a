/*
 * Runs file writes and removals one after another on a single thread. Callers push work onto a
 * queue guarded by one mutex; the thread takes the front item, performs it with the mutex
 * released, then counts it as finished. Two counters, queued and finished, let flush wait for a
 * point in the queue. A write's result travels through its callback, which for a PendingWrite
 * feeds both a task channel and a future.
 */
#include "model/store.hpp"

#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"

namespace ostrel::model {

namespace {

class RealStoreFs final : public StoreFs {
 public:
  Status write_atomic(const std::filesystem::path& dir, std::string_view name, ByteView bytes) override {
    return base::write_atomic(dir, name, bytes);
  }
  Status remove(const std::filesystem::path& file) override {
    // A file that is already gone counts as removed, so a removal can be repeated.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return fail(Error::system(errno, "unlink"));
    return {};
  }
};

}  // namespace

StoreFs& real_store_fs() {
  static RealStoreFs fs;
  return fs;
}

runtime::Task<Status> PendingWrite::result() {
  auto received = co_await result_.recv();
  // The outer error means the channel delivered no result; the write's own status is the value
  // inside.
  if (!received) co_return std::unexpected(std::move(received.error()));
  co_return std::move(*received);
}

Status PendingWrite::wait() { return blocking_.get(); }

StoreWriter::StoreWriter(StoreFs& fs) : fs_(fs), thread_([this] { run(); }) {}

StoreWriter::~StoreWriter() {
  {
    // Set under the mutex, so the writer can't test its condition, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void StoreWriter::write(std::filesystem::path dir, std::string name, Bytes bytes, std::string failure,
                        Done done) {
  push(Write{std::move(dir), std::move(name), std::move(bytes), std::move(failure), std::move(done)});
}

PendingWrite StoreWriter::write(std::filesystem::path dir, std::string name, Bytes bytes,
                                std::string failure) {
  auto [sender, receiver] = runtime::oneshot<Status>();
  // Shared so that the callback stays copyable, as std::function needs.
  auto shared = std::make_shared<runtime::OneshotSender<Status>>(std::move(sender));
  auto promise = std::make_shared<std::promise<Status>>();
  std::future<Status> blocking = promise->get_future();
  write(std::move(dir), std::move(name), std::move(bytes), std::move(failure),
        [shared, promise](const Status& status) {
          // Both ends are fed because it isn't known here whether result() or wait() will be used;
          // a failed send is ignored.
          promise->set_value(status);
          (void)shared->send(status);
        });
  return PendingWrite(std::move(receiver), std::move(blocking));
}

void StoreWriter::remove(std::vector<std::filesystem::path> files) { push(Remove{std::move(files)}); }

void StoreWriter::flush() {
  std::unique_lock lock(mutex_);
  // Later work doesn't prolong the wait: with 5 items queued and 3 finished it returns once 5 are
  // finished, even if a sixth has arrived.
  const std::uint64_t target = queued_;
  drained_.wait(lock, [&] { return finished_ >= target; });
}

void StoreWriter::push(Work work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ++queued_;
  }
  wake_.notify_one();
}

void StoreWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left to do
    Work work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    perform(work);
    lock.lock();
    // Counted only after perform returns, callback included, so flush also waits for the
    // callbacks.
    ++finished_;
    drained_.notify_all();
  }
}

void StoreWriter::perform(Work& work) {
  if (auto* remove = std::get_if<Remove>(&work)) {
    // A failed removal doesn't stop the ones after it.
    for (const auto& file : remove->files) (void)fs_.remove(file);
    return;
  }
  auto& write = std::get<Write>(work);
  Status status = fs_.write_atomic(write.dir, write.name, write.bytes);
  if (!status) status = std::unexpected(status.error().wrapped(write.failure));
  // Dropped before the callback runs, so a waiter that wakes finds the memory given back.
  write.bytes = Bytes();
  if (write.done) write.done(status);
}

}  // namespace ostrel::model
