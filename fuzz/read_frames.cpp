// libFuzzer target: the frame readers of the peer protocol over a stream that holds the input.
// The first byte picks one of the protocol's read limits; then code bytes and frames follow as
// a peer sends them, each code byte telling the target how to read what comes next (a frame, a
// text frame, a raw body, an offer update's metadata). A frame that reads must be within the
// limit, and must come back the same once written and read again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/json.hpp"
#include "model/meta.hpp"
#include "net/frame.hpp"
#include "runtime/runtime.hpp"

namespace net = ostrel::net;
namespace json = ostrel::json;
using ostrel::Bytes;
using ostrel::ByteView;
using ostrel::Status;
using ostrel::runtime::Task;

namespace {

// The receive half of a stream holding `bytes`; it ends after them.
struct MemoryRecv {
  ByteView rest;
  std::size_t taken = 0;
  Task<Status> read_exact(std::span<std::uint8_t> out) {
    if (out.size() > rest.size()) co_return ostrel::fail("The stream ended.", ostrel::ErrorKind::Closed);
    std::copy_n(rest.begin(), out.size(), out.begin());
    rest = rest.subspan(out.size());
    taken += out.size();
    co_return Status{};
  }
};

struct MemorySend {
  Bytes bytes;
  Task<Status> write_all(ByteView data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return Status{};
  }
};

constexpr std::array<std::uint32_t, 8> LIMITS = {
    net::MAX_HELLO_FRAME,    net::MAX_META_FRAME,   net::MAX_PROBE_FRAME, net::MAX_ACK_FRAME,
    net::MAX_PACKET_FRAME,   net::MAX_PREVIEWS_FRAME, net::MAX_MANIFEST_FRAME, 0};

std::string compact(const json::Json& value) {
  auto text = json::dump_compact(value);
  if (!text) std::abort();
  return *text;
}

// Reads the next frame as `code` says; false once the stream can't be read on.
Task<bool> read_one(MemoryRecv& recv, std::uint8_t code, std::uint32_t limit) {
  const std::size_t before = recv.taken;
  const auto within = [&] { return recv.taken - before - 4 <= limit; };
  switch (code % 4) {
    case 0: {
      auto value = co_await net::read_frame(recv, limit);
      if (!value) co_return false;
      if (!within()) std::abort();
      MemorySend send;
      if (!co_await net::write_frame(send, *value, net::MAX_FRAME)) std::abort();
      MemoryRecv again{send.bytes};
      auto back = co_await net::read_frame(again, net::MAX_FRAME);
      if (!back || !again.rest.empty() || compact(*back) != compact(*value)) std::abort();
      co_return true;
    }
    case 1: {
      auto text = co_await net::read_text(recv, limit);
      if (!text) co_return false;
      if (!within()) std::abort();
      MemorySend send;
      if (!co_await net::write_frame(send, json::Json(*text), net::MAX_FRAME)) std::abort();
      MemoryRecv again{send.bytes};
      auto back = co_await net::read_text(again, net::MAX_FRAME);
      if (!back || *back != *text) std::abort();
      co_return true;
    }
    case 2: {
      auto body = co_await net::read_frame_body(recv, limit);
      if (!body) co_return false;
      if (body->size() > limit || !within()) std::abort();
      (void)net::detail::parse_frame_body(*body);
      co_return true;
    }
    default: {
      // An offer update: the Meta frame after its code.
      auto value = co_await net::read_frame(recv, std::min(limit, net::MAX_META_FRAME));
      if (!value) co_return false;
      auto meta = ostrel::model::read_meta(*value);
      if (!meta) co_return true;
      (void)ostrel::model::validate_meta(*meta);
      auto text = ostrel::model::serialize_meta(*meta);
      if (!text) std::abort();
      auto again = ostrel::model::parse_meta(*text);
      if (!again || *again != *meta) std::abort();
      co_return true;
    }
  }
}

Task<void> read_all(MemoryRecv recv, std::uint32_t limit) {
  for (;;) {
    auto code = co_await net::read_code(recv);
    if (!code || !co_await read_one(recv, *code, limit)) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static auto* rt = new ostrel::runtime::Runtime(1, 1);
  const std::uint32_t limit = LIMITS[data[0] % LIMITS.size()];
  rt->block_on(read_all(MemoryRecv{ByteView(data + 1, size - 1)}, limit));
  return 0;
}
