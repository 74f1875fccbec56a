/*
 * Checks how one-shot channels, bounded channels and byte pipes hold back a sender, and what each
 * end sees once the other is gone. The fixture's start() and settle() run tasks until nothing is
 * ready, so a handle that is not finished afterwards belongs to a task that is parked. Most tests
 * park a task first, then act on the other end and look at the result.
 */
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/fixture.hpp"
#include "runtime/pipe.hpp"

namespace ostrel::runtime::testing {
namespace {

class ChannelTest : public ManualRuntimeTest {};

TEST_F(ChannelTest, oneshotDeliversOrReportsTheMissingEnd) {
  {
    auto [tx, rx] = oneshot<bool>();
    auto waiting = start(rx.recv());
    EXPECT_TRUE(tx.receiver_alive());
    EXPECT_TRUE(tx.send(true).has_value());
    settle();
    EXPECT_TRUE(*result(waiting));
  }
  {
    // The job was removed: its sending end is dropped unsent.
    auto [tx, rx] = oneshot<bool>();
    auto waiting = start(rx.recv());
    { auto gone = std::move(tx); }
    settle();
    auto r = result(waiting);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Closed);
    EXPECT_EQ(r.error().message, "channel closed");
  }
  {
    auto [tx, rx] = oneshot<bool>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_EQ(tx.send(true).error().kind, ErrorKind::Closed);
  }
}

TEST_F(ChannelTest, boundedSendFailsOnceTheReceiverIsDropped) {
  auto [tx, rx] = bounded_channel<int>(2);
  // Blocking a thread that runs tasks is refused rather than done.
  auto from_task = start([](BoundedSender<int>& s) -> Task<Status> { co_return s.blocking_send(0); }(tx));
  // The channel is still empty here, so the refusal comes from the calling thread and not from a
  // lack of room. The 0 is not queued either: both sends below still fit.
  EXPECT_EQ(result(from_task).error().kind, ErrorKind::Invalid);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  EXPECT_FALSE(tx.try_send(3).has_value());  // full
  EXPECT_FALSE(tx.is_closed());
  // A packer on the blocking pool waits on the full channel; dropping the receiver ends its wait.
  auto packer = runtime.block_on([](BoundedSender<int> s, BoundedReceiver<int> r) -> Task<Status> {
    // The lambda borrows s from this coroutine's frame, so the job must be awaited before the
    // frame ends. The order of the pool thread and the close does not matter: 1 and 2 fill the
    // channel, so the 3 can only wait or be refused.
    auto pending = spawn_blocking([&s] { return s.blocking_send(3); });
    auto dropper = [](BoundedReceiver<int> gone) -> Task<void> {
      gone.close();
      co_return;
    };
    co_await dropper(std::move(r));
    auto awaited = co_await std::move(pending);
    co_return awaited;
  }(tx, std::move(rx)));
  ASSERT_FALSE(packer.has_value());
  EXPECT_EQ(packer.error().message, "channel closed");
  EXPECT_TRUE(tx.is_closed());
  // The test's own thread runs no task at this point, so the call gets past the Invalid check and
  // reports the closed channel.
  EXPECT_EQ(tx.blocking_send(4).error().kind, ErrorKind::Closed);
}

TEST_F(ChannelTest, boundedReceiveDrainsThenEnds) {
  auto [tx, rx] = bounded_channel<int>(4);
  // The receiver is a parameter and not a capture: the lambda object dies with this statement,
  // while the coroutine goes on and would be left with dangling captures.
  auto drained = start([](BoundedReceiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await r.recv()) got.push_back(*v);
    co_return got;
  }(rx));
  auto second = tx;
  ASSERT_TRUE(tx.try_send(1).has_value());
  ASSERT_TRUE(second.try_send(2).has_value());
  tx.close();
  settle();
  EXPECT_FALSE(drained.is_finished());  // one sender is still there
  second.close();
  settle();
  EXPECT_EQ(*result(drained), (std::vector<int>{1, 2}));
}

TEST_F(ChannelTest, pipeWriterWaitsWhileTheBufferIsFull) {
  auto [writer, reader] = byte_pipe(4);
  const Bytes data = to_bytes("0123456789");
  auto writing = start([](PipeWriter& w, ByteView d) -> Task<Status> {
    auto r = co_await w.write_all(d);
    w.close();
    co_return r;
  }(writer, data));
  EXPECT_FALSE(writing.is_finished());  // 4 bytes in, 6 waiting

  std::array<std::uint8_t, 3> small{};
  auto first = start(reader.read_some(small));
  EXPECT_EQ(*result(first), 3u);
  EXPECT_EQ(as_text(ByteView(small)), "012");
  // 3 bytes read plus at most 4 in the buffer make 7 of 10, so the writer must still be waiting.
  EXPECT_FALSE(writing.is_finished());

  std::array<std::uint8_t, 7> rest{};
  // 7 bytes are more than the pipe can hold, so this read finishes only by taking turns with the
  // writer.
  auto exact = start(reader.read_exact(rest));
  EXPECT_TRUE(result(exact).has_value());
  EXPECT_EQ(as_text(ByteView(rest)), "3456789");
  EXPECT_TRUE(result(writing).has_value());

  auto end = start(reader.read_some(small));
  EXPECT_EQ(*result(end), 0u);  // writer closed: end of stream
  // The same end of stream is a plain 0 for read_some but an error for read_exact, which cannot
  // fill its buffer.
  auto short_read = start(reader.read_exact(small));
  EXPECT_EQ(result(short_read).error().message, "unexpected end of stream");
}

TEST_F(ChannelTest, pipeWriteFailsOnceTheReaderIsGone) {
  auto [writer, reader] = byte_pipe(2);
  auto writing = start(writer.write_all(as_bytes("abcdef")));
  EXPECT_FALSE(writing.is_finished());
  reader.close();
  settle();
  EXPECT_EQ(result(writing).error().kind, ErrorKind::Closed);
}

}  // namespace
}  // namespace ostrel::runtime::testing
