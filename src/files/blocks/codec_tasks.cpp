#include <utility>

#include "files/blocks/codec.hpp"

namespace ostrel::files {

// The jobs are named before they are awaited: GCC 12 destroys a lambda temporary written inside
// a co_await expression twice.

runtime::Task<std::optional<Bytes>> compress_block_task(Bytes data) {
  if (data.size() < INLINE_CODEC_LIMIT) co_return compress_block(data);
  auto job = [data = std::move(data)]() -> Result<std::optional<Bytes>> { return compress_block(data); };
  auto result = co_await runtime::spawn_blocking(std::move(job));
  // A job that could not run leaves the block plain, as any other trouble in compressing does.
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

runtime::Task<Result<Bytes>> decompress_block_task(Bytes body, std::size_t n) {
  if (n < INLINE_CODEC_LIMIT) co_return decompress_block(body, n);
  auto job = [body = std::move(body), n]() -> Result<Bytes> { return decompress_block(body, n); };
  co_return co_await runtime::spawn_blocking(std::move(job));
}

}  // namespace ostrel::files
