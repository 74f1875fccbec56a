#include "files/blocks/codec.hpp"

#include <libdeflate.h>

#include <memory>
#include <utility>

namespace ostrel::files {
namespace {

constexpr int COMPRESSION_LEVEL = 1;

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One compressor and one decompressor per thread, made on first use: their state is large and
// they keep nothing from one call to the next.
libdeflate_compressor* thread_compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
      libdeflate_alloc_compressor(COMPRESSION_LEVEL));
  return compressor.get();
}
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

}  // namespace

std::optional<Bytes> compress_block(ByteView data) {
  const std::size_t n = data.size();
  if (n < 4) return std::nullopt;
  libdeflate_compressor* compressor = thread_compressor();
  if (!compressor) return std::nullopt;
  Bytes out(n);
  // One call over the whole block into a buffer of exactly n bytes: 0 means it did not fit.
  std::size_t length = libdeflate_deflate_compress(compressor, data.data(), n, out.data(), out.size());
  if (length < 3 || length >= n) return std::nullopt;
  out.resize(length);
  return out;
}

Status decompress_block_into(ByteView body, std::span<std::uint8_t> out) {
  libdeflate_decompressor* decompressor = thread_decompressor();
  if (!decompressor) return fail(std::string(INVALID_BLOCK), ErrorKind::Invalid);
  // A stream that would give more than out.size() bytes stops with INSUFFICIENT_SPACE, so one
  // longer than the block is caught instead of being cut short.
  std::size_t consumed = 0;
  std::size_t produced = 0;
  libdeflate_result result = libdeflate_deflate_decompress_ex(decompressor, body.data(), body.size(), out.data(),
                                                              out.size(), &consumed, &produced);
  if (result != LIBDEFLATE_SUCCESS || consumed != body.size() || produced != out.size()) {
    return fail(std::string(INVALID_BLOCK), ErrorKind::Invalid);
  }
  return {};
}

Result<Bytes> decompress_block(ByteView body, std::size_t n) {
  Bytes out(n);
  if (Status inflated = decompress_block_into(body, out); !inflated) return std::unexpected(inflated.error());
  return out;
}

}  // namespace ostrel::files
