// Frames and code bytes over an in-memory pipe.

#include <gtest/gtest.h>

#include <string>

#include "net/frame.hpp"
#include "runtime/pipe.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {
namespace {

using runtime::PipeReader;
using runtime::PipeWriter;

class FrameTest : public ::testing::Test {
 protected:
  template <class T>
  auto run(runtime::Task<T> task) {
    return rt.block_on(std::move(task));
  }
  // A raw frame: the 4-byte length `announced`, then `body`.
  void put_raw(std::uint32_t announced, std::string_view body) {
    Bytes bytes = {static_cast<std::uint8_t>(announced >> 24), static_cast<std::uint8_t>(announced >> 16),
                   static_cast<std::uint8_t>(announced >> 8), static_cast<std::uint8_t>(announced)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    put_bytes(bytes);
  }
  void put_bytes(const Bytes& bytes) { ASSERT_TRUE(run(writer.write_all(ByteView(bytes)))); }
  // What is still in the pipe once the writer is closed.
  std::size_t remaining() {
    writer.close();
    std::size_t total = 0;
    std::uint8_t buffer[4096];
    for (;;) {
      auto got = run(reader.read_some(std::span<std::uint8_t>(buffer, sizeof buffer)));
      if (!got || *got == 0) return total;
      total += *got;
    }
  }

  runtime::Runtime rt = runtime::Runtime::single_threaded();
  std::pair<PipeWriter, PipeReader> ends = runtime::byte_pipe(8u << 20);
  PipeWriter& writer = ends.first;
  PipeReader& reader = ends.second;
};

// A JSON string whose compact form is exactly `size` bytes.
json::Json string_of_size(std::size_t size) { return json::Json(std::string(size - 2, 'a')); }

TEST_F(FrameTest, bodyAtTheLimitPassesAndOneByteMoreIsRefusedOnBothSides) {
  for (std::uint32_t limit : {64u, MAX_HELLO_FRAME, MAX_PREVIEWS_FRAME}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(run(write_frame(writer, string_of_size(limit), limit)));
    auto read = run(read_frame(reader, limit));
    ASSERT_TRUE(read) << read.error().describe();
    EXPECT_EQ(read->get<std::string>().size(), limit - 2);

    // The writer refuses before anything reaches the stream.
    auto refused = run(write_frame(writer, string_of_size(limit + 1), limit));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, FRAME_TOO_LARGE);

    // The reader refuses on the announced length, before the body is read.
    const std::string body = string_of_size(limit + 1).dump();
    put_raw(limit + 1, body);
    auto too_long = run(read_frame(reader, limit));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().message, FRAME_TOO_LARGE);
    std::string rest(body.size(), '\0');
    ASSERT_TRUE(run(reader.read_exact(std::span(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()))));
    EXPECT_EQ(rest, body);
  }
  EXPECT_EQ(remaining(), 0u);
}

TEST_F(FrameTest, aHelloOfSixHundredBytesLeavesTheWriterAndIsRefusedByTheReader) {
  ASSERT_TRUE(run(write_frame(writer, string_of_size(600), MAX_FRAME)));
  auto read = run(read_frame(reader, MAX_HELLO_FRAME));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, FRAME_TOO_LARGE);
}

TEST_F(FrameTest, bodiesAreReadAsOneJsonValue) {
  // body, accepted
  const std::pair<std::string, bool> cases[] = {
      {"", false},                                // length 0: there is no value
      {"{\"a\":1} \n", true},                     // trailing space and line feed
      {"{\"a\":1}\t\r", true},                    // trailing tab and carriage return
      {"{\"a\":1}x", false},                      // anything else after the value
      {"{\"a\":1}{}", false},                     // a second value
      {std::string(127, '[') + std::string(127, ']'), true},   // 127 levels
      {std::string(128, '[') + std::string(128, ']'), false},  // a 128th level
      {"{\"a\":1,\"a\":2}", false},               // a key twice
  };
  for (const auto& [body, accepted] : cases) {
    SCOPED_TRACE(body.substr(0, 20));
    put_raw(static_cast<std::uint32_t>(body.size()), body);
    auto read = run(read_frame(reader, MAX_FRAME));
    EXPECT_EQ(read.has_value(), accepted);
  }
}

TEST_F(FrameTest, aStreamThatEndsEarlyFails) {
  put_bytes({0, 0});  // 2 of the 4 length bytes
  writer.close();
  EXPECT_FALSE(run(read_frame(reader, MAX_FRAME)));

  auto [w, r] = runtime::byte_pipe(1024);
  const Bytes cut = {0, 0, 0, 10, '"', 'a', 'b'};  // 3 of 10 body bytes
  ASSERT_TRUE(run(w.write_all(ByteView(cut))));
  w.close();
  EXPECT_FALSE(run(read_frame(r, MAX_FRAME)));
}

TEST_F(FrameTest, codeBytesGoOnTheirOwnAndFailAtTheEnd) {
  ASSERT_TRUE(run(write_code(writer, 7)));
  ASSERT_TRUE(run(write_frame(writer, json::Json("id"), MAX_PROBE_FRAME)));
  ASSERT_TRUE(run(write_code(writer, 255)));
  writer.close();
  EXPECT_EQ(run(read_code(reader)).value(), 7);
  EXPECT_EQ(run(read_text(reader, MAX_PROBE_FRAME)).value(), "id");
  EXPECT_EQ(run(read_code(reader)).value(), 255);
  EXPECT_FALSE(run(read_code(reader)));
}

TEST_F(FrameTest, theLengthIsBigEndianAndTheBodyCompact) {
  json::Json value = json::Json::object();
  value["name"] = "x";
  value["list"] = json::Json::array({1, 2});
  ASSERT_TRUE(run(write_frame(writer, value, MAX_FRAME)));
  const std::string expected = "{\"name\":\"x\",\"list\":[1,2]}";
  std::uint8_t head[4];
  ASSERT_TRUE(run(reader.read_exact(std::span(head))));
  EXPECT_EQ(head[0], 0);
  EXPECT_EQ(head[3], expected.size());
  std::string body(expected.size(), '\0');
  ASSERT_TRUE(run(reader.read_exact(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()))));
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace ostrel::net
