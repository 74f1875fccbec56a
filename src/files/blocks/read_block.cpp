#include "files/blocks/read_block.hpp"

#include <algorithm>
#include <array>

#include "files/blocks/codec.hpp"

namespace ostrel::files {

runtime::Task<Status> read_block(ByteSource& source, std::span<std::uint8_t> into, bool compressed) {
  const std::size_t n = into.size();
  if (!compressed) {
    auto read = co_await source.read_exact(into);
    if (!read) co_return std::unexpected(read.error().wrapped(std::string(TRANSFER_INTERRUPTED)));
    co_return Status{};
  }
  std::array<std::uint8_t, 4> prefix{};
  if (auto read = co_await source.read_exact(prefix); !read) co_return read;
  const std::size_t length = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                             (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  if (length == n) co_return co_await source.read_exact(into);
  if (length < 3 || length > n) co_return fail(std::string(INVALID_BLOCK), ErrorKind::Invalid);
  Bytes body(length);
  if (auto read = co_await source.read_exact(body); !read) co_return read;
  auto plain = co_await decompress_block_task(std::move(body), n);
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  std::copy(plain->begin(), plain->end(), into.begin());
  co_return Status{};
}

}  // namespace ostrel::files
