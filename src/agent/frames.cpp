/*
 * Carries one length-prefixed body per call over an agent stream. The header layout and the size
 * limit come from check_frame_length and encode_frame, so both directions share one rule.
 */
#include "agent/frames.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "agent/protocol.hpp"

namespace ostrel::agent {

runtime::Task<Result<std::string>> read_frame(transport::LocalStream& stream) {
  std::array<std::uint8_t, 4> header{};
  if (auto read = co_await stream.read_exact(header); !read) co_return fail(std::move(read.error()));
  auto length = check_frame_length(header);
  if (!length) co_return fail(std::move(length.error()));
  // A length of zero is allowed and gives an empty body.
  std::string body(*length, '\0');
  auto into = std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size());
  if (auto read = co_await stream.read_exact(into); !read) co_return fail(std::move(read.error()));
  co_return body;
}

runtime::Task<Status> write_frame(transport::LocalStream& stream, std::string_view body) {
  // Header and body are joined first and go out in a single write_all.
  auto frame = encode_frame(body);
  if (!frame) co_return fail(std::move(frame.error()));
  auto written = co_await stream.write_all(*frame);
  co_return written;
}

}  // namespace ostrel::agent
