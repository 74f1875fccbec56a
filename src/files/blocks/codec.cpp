#include "files/blocks/codec.hpp"

#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <utility>

namespace ostrel::files {
namespace {

// The compressor's level and the size of its match table are part of what makes its output: the
// same block gives the same body only while both stay as they are.
constexpr int COMPRESSION_LEVEL = 1;
constexpr std::size_t COMPRESSION_TABLE_BYTES = ISAL_DEF_LVL1_DEFAULT;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The compressor's state (80 KiB, kept off the caller's stack) and its match table.
struct Compressor {
  isal_zstream stream;
  std::array<std::uint8_t, COMPRESSION_TABLE_BYTES> table;
};

// One compressor and one decompressor per thread, made on first use: they are large, and the
// output never depends on what an earlier call left in them.
Compressor& thread_compressor() {
  thread_local auto compressor = std::make_unique<Compressor>();
  return *compressor;
}
libdeflate_decompressor* thread_decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(
      libdeflate_alloc_decompressor());
  return decompressor.get();
}

// The raw DEFLATE stream of `data` into `out` when it fits there, its length; nothing when it
// does not. The compressor gives up as soon as its output would not fit.
std::optional<std::size_t> deflate_into(ByteView data, std::span<std::uint8_t> out) {
  auto& [stream, table] = thread_compressor();
  isal_deflate_stateless_init(&stream);
  stream.next_in = const_cast<std::uint8_t*>(data.data());  // read only: the API has no const
  stream.avail_in = static_cast<std::uint32_t>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<std::uint32_t>(out.size());
  stream.level = COMPRESSION_LEVEL;
  stream.level_buf = table.data();
  stream.level_buf_size = static_cast<std::uint32_t>(table.size());
  stream.end_of_stream = 1;
  stream.flush = NO_FLUSH;
  if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return std::nullopt;
  return stream.total_out;
}

// Whether the sample of `data` (see compress_stream_block) shrinks when compressed. Random bytes
// run the compressor out of room only near the end of its output, so a whole incompressible block
// costs as much to try as a compressible one; its sample costs a sixteenth of that.
bool sample_shrinks(ByteView data) {
  thread_local std::array<std::uint8_t, SAMPLE_SLICES * SAMPLE_SLICE> sample;
  thread_local std::array<std::uint8_t, SAMPLE_SLICES * SAMPLE_SLICE - 1> room;
  const std::size_t stride = data.size() / SAMPLE_SLICES;
  for (std::size_t i = 0; i < SAMPLE_SLICES; ++i) {
    std::copy_n(data.data() + i * stride, SAMPLE_SLICE, sample.data() + i * SAMPLE_SLICE);
  }
  return deflate_into(ByteView(sample), room).has_value();
}

}  // namespace

std::optional<Bytes> compress_block(ByteView data) {
  const std::size_t n = data.size();
  if (n < 4) return std::nullopt;
  // One call over the whole block into a buffer of exactly n bytes.
  Bytes out(n);
  const auto length = deflate_into(data, out);
  if (!length || *length < 3 || *length >= n) return std::nullopt;
  out.resize(*length);
  return out;
}

std::optional<Bytes> compress_stream_block(ByteView data) {
  if (data.size() >= SAMPLED_FROM && !sample_shrinks(data)) return std::nullopt;
  return compress_block(data);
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
