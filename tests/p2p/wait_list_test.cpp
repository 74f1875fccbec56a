// The wait under the endpoint's mutex: a wake and a cancel of the same turn. The wake is already
// on its way when the cancel comes, so the wait resumes without an error of its own; it must still
// end as cancelled, or its caller takes (and its select then drops) the stream or connection
// attempt that arrived.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "p2p/detail/wait_list.hpp"

namespace ostrel::p2p::detail {
namespace {

struct Waiting {
  asio::io_context io;
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  WaitList list;
  bool arrived = false;  // under mutex
  bool taken = false;
  std::optional<std::error_code> ended;  // how the waiting task ended; empty while it runs
  asio::cancellation_signal cancel;

  asio::awaitable<void> wait() {
    co_await wait_until(mutex, list, [this] { return arrived; });
    taken = true;
  }
  void start() {
    asio::co_spawn(io, wait(), asio::bind_cancellation_slot(cancel.slot(), [this](std::exception_ptr e) {
      ended = std::error_code{};
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::system_error& error) {
        ended = error.code();
      }
    }));
    io.poll();  // the task parks
  }
  void arrive() {
    std::lock_guard lock(*mutex);
    arrived = true;
    list.wake_all();
  }
};

TEST(WaitListTest, aCancelInTheTurnOfTheWakeLeavesWhatArrived) {
  Waiting w;
  w.start();
  ASSERT_FALSE(w.ended);
  w.arrive();  // the wake is posted
  w.cancel.emit(asio::cancellation_type::terminal);
  w.io.poll();
  ASSERT_TRUE(w.ended);
  EXPECT_EQ(*w.ended, asio::error::operation_aborted);
  EXPECT_FALSE(w.taken);
}

TEST(WaitListTest, aWakeWithoutCancelResumesAndACancelAloneAborts) {
  Waiting woken;
  woken.start();
  woken.arrive();
  woken.io.poll();
  ASSERT_TRUE(woken.ended);
  EXPECT_FALSE(*woken.ended);
  EXPECT_TRUE(woken.taken);

  Waiting cancelled;
  cancelled.start();
  cancelled.cancel.emit(asio::cancellation_type::terminal);
  cancelled.io.poll();
  ASSERT_TRUE(cancelled.ended);
  EXPECT_EQ(*cancelled.ended, asio::error::operation_aborted);
  EXPECT_FALSE(cancelled.taken);
}

}  // namespace
}  // namespace ostrel::p2p::detail
