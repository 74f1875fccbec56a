/*
 * Takes one block off a byte source with exact reads in a fixed order, the length prefix before
 * the body, and hands a compressed body back still deflated for the caller to inflate.
 */
#include "files/blocks/read_block.hpp"

#include <array>

#include "base/bytes.hpp"
#include "files/blocks/codec.hpp"

namespace ostrel::files {

runtime::Task<Result<std::optional<Bytes>>> read_block_body(ByteSource& source, std::span<std::uint8_t> into,
                                                            bool compressed) {
  using Body = std::optional<Bytes>;
  const std::size_t n = into.size();
  if (!compressed) {
    auto read = co_await source.read_exact(into);
    if (!read) co_return std::unexpected(read.error().wrapped(std::string(TRANSFER_INTERRUPTED)));
    co_return Body{};
  }
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = co_await source.read_exact(prefix); !read) co_return std::unexpected(read.error());
  const auto length = static_cast<std::size_t>(from_big_endian(prefix));
  // A deflated body is shorter than n, so equality marks plain bytes: with n = 5, prefix 00 00 00
  // 05.
  if (length == n) {
    if (auto read = co_await source.read_exact(into); !read) co_return std::unexpected(read.error());
    co_return Body{};
  }
  // Checked before the allocation, so a prefix can claim at most n - 1 bytes.
  if (length < 3 || length > n) co_return fail(std::string(INVALID_BLOCK), ErrorKind::Invalid);
  Bytes body(length);
  if (auto read = co_await source.read_exact(body); !read) co_return std::unexpected(read.error());
  co_return Body{std::move(body)};
}

}  // namespace ostrel::files
