#pragma once
// The block codec of compressed transfers.
//
// A block is 1 to 262,144 bytes of one file. In a compressed transfer it travels as a 4-byte
// big-endian length L and a body: L equal to the plain length n means the n plain bytes; 3 <= L
// < n means a raw DEFLATE stream that inflates to exactly n bytes; any other L is invalid. The
// plain length is never sent: both sides derive it from the file list.
//
// The codec functions are pure and may run on any thread. Callers run them inline for a block
// under INLINE_CODEC_LIMIT bytes and on the blocking pool from there on.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::files {

inline constexpr std::size_t BLOCK_SIZE = 262'144;
// A plain transfer has no blocks on the wire, only the files' bytes, so both sides move them in
// pieces of this size: each piece is one trip to the blocking pool, which costs far more than
// copying a block.
inline constexpr std::size_t PLAIN_PIECE = 4 * BLOCK_SIZE;
// What each side of a transfer reads and writes at a time: a block when compressed, else a piece.
inline constexpr std::size_t piece_size(bool compressed) { return compressed ? BLOCK_SIZE : PLAIN_PIECE; }
inline constexpr std::size_t INLINE_CODEC_LIMIT = 32'768;  // blocks this long or longer go to the pool
inline constexpr std::string_view INVALID_BLOCK = "Invalid transfer block.";

// The compressed body when it is strictly shorter than `data` (and at least 3 bytes), else
// nothing: the block then travels plain. Raw DEFLATE at level 1; on one machine the same input
// always gives the same body, so a repeated stream has the same blocks. Never fails.
std::optional<Bytes> compress_block(ByteView data);

// compress_block for the blocks of a transfer stream, which gives up early on a block that looks
// incompressible: a block whose sample (SAMPLE_SLICES slices of SAMPLE_SLICE bytes spread evenly
// over it, compressed together) does not shrink travels plain without the whole block being
// compressed. A block of fewer than SAMPLED_FROM bytes is compressed whole. Like compress_block,
// the same input always gives the same result.
inline constexpr std::size_t SAMPLE_SLICES = 8;
inline constexpr std::size_t SAMPLE_SLICE = 2'048;
inline constexpr std::size_t SAMPLED_FROM = 4 * SAMPLE_SLICES * SAMPLE_SLICE;
std::optional<Bytes> compress_stream_block(ByteView data);

// The n plain bytes of a compressed body, or INVALID_BLOCK for a body that is not one complete
// raw DEFLATE stream of exactly n bytes with nothing after it.
Result<Bytes> decompress_block(ByteView body, std::size_t n);
// The same into `out`, whose size is n; its content is undefined after a failure.
Status decompress_block_into(ByteView body, std::span<std::uint8_t> out);

}  // namespace ostrel::files
