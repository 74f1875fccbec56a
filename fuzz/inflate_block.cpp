// libFuzzer target: one compressed block of a transfer. The first three bytes give the block's
// plain length (1 to 262,144, which the receiver takes from the file list), the rest is the body.
// A body that inflates must give exactly that many bytes; those bytes, compressed again, must
// inflate back to themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "files/blocks/codec.hpp"

namespace files = ostrel::files;
using ostrel::ByteView;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t n = 1 + ((std::size_t{data[0]} << 16 | std::size_t{data[1]} << 8 | data[2]) % files::BLOCK_SIZE);
  const ByteView body(data + 3, size - 3);
  ostrel::Bytes out(n);
  if (!files::decompress_block_into(body, out)) return 0;
  if (auto again = files::compress_block(out)) {
    auto plain = files::decompress_block(*again, n);
    if (!plain || *plain != out) std::abort();
  }
  return 0;
}
