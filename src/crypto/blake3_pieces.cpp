#include "crypto/blake3_pieces.hpp"

#include <blake3.h>

#include <algorithm>
#include <cstring>

// The compression and many-input hashing of the official C implementation, which picks its SIMD
// code at run time. blake3_impl.h declares them, but it is a C header of internals that C++
// cannot include as it is; these are its declarations.
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);
}

namespace ostrel::crypto {
namespace {

// The tree's flags (blake3_impl.h); plain hashing adds none of its own.
constexpr std::uint8_t CHUNK_START = 1 << 0;
constexpr std::uint8_t CHUNK_END = 1 << 1;
constexpr std::uint8_t PARENT = 1 << 2;
constexpr std::uint8_t ROOT = 1 << 3;

// The key words of plain hashing, BLAKE3's IV.
constexpr std::uint32_t IV[8] = {0x6A09E667UL, 0xBB67AE85UL, 0x3C6EF372UL, 0xA54FF53AUL,
                                 0x510E527FUL, 0x9B05688CUL, 0x1F83D9ABUL, 0x5BE0CD19UL};

constexpr std::size_t CHUNK = BLAKE3_CHUNK_LEN;
constexpr std::size_t BLOCK = BLAKE3_BLOCK_LEN;
constexpr std::size_t NODE = BLAKE3_OUT_LEN;
constexpr std::size_t PIECE_CHUNKS = BLAKE3_PIECE / CHUNK;
static_assert((PIECE_CHUNKS & (PIECE_CHUNKS - 1)) == 0, "a piece must be a whole subtree");

using Node = std::array<std::uint8_t, NODE>;
using Words = std::array<std::uint32_t, 8>;

Node bytes_of(const Words& words) {
  Node bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return bytes;
}

// A node not yet compressed: compressed as it is it gives the node's hash inside the tree, with
// ROOT the digest.
struct Output {
  Words input;
  std::array<std::uint8_t, BLOCK> block{};
  std::uint8_t length = 0;
  std::uint64_t counter = 0;
  std::uint8_t flags = 0;

  Words compressed(std::uint8_t more_flags) const {
    Words cv = input;
    blake3_compress_in_place(cv.data(), block.data(), length, counter, static_cast<std::uint8_t>(flags | more_flags));
    return cv;
  }
};

Output parent_output(const Node& left, const Node& right) {
  Output out{{IV[0], IV[1], IV[2], IV[3], IV[4], IV[5], IV[6], IV[7]}};
  std::copy(left.begin(), left.end(), out.block.begin());
  std::copy(right.begin(), right.end(), out.block.begin() + NODE);
  out.length = BLOCK;
  out.flags = PARENT;
  return out;
}

// The output of the chunk `counter`, `data` its 1 to 1,024 bytes: every block but the last
// compressed into the chaining value, the last one left open.
Output chunk_output(ByteView data, std::uint64_t counter) {
  Output out{{IV[0], IV[1], IV[2], IV[3], IV[4], IV[5], IV[6], IV[7]}};
  out.counter = counter;
  std::size_t at = 0;
  std::uint8_t start = CHUNK_START;
  while (data.size() - at > BLOCK) {
    blake3_compress_in_place(out.input.data(), data.data() + at, BLOCK, counter, start);
    start = 0;
    at += BLOCK;
  }
  out.length = static_cast<std::uint8_t>(data.size() - at);
  std::copy(data.begin() + static_cast<std::ptrdiff_t>(at), data.end(), out.block.begin());
  out.flags = static_cast<std::uint8_t>(start | CHUNK_END);
  return out;
}

// The hashes of `count` whole chunks from `data`, the first being chunk `counter`, into `out`.
void hash_chunks(const std::uint8_t* data, std::size_t count, std::uint64_t counter, std::uint8_t* out) {
  std::array<const std::uint8_t*, PIECE_CHUNKS> inputs{};
  for (std::size_t i = 0; i < count; ++i) inputs[i] = data + i * CHUNK;
  blake3_hash_many(inputs.data(), count, CHUNK / BLOCK, IV, counter, true, 0, CHUNK_START, CHUNK_END, out);
}

}  // namespace

Blake3PieceHash blake3_piece(ByteView piece, std::uint64_t index) {
  // Level by level: the chunks' hashes, then pairs of them into their parents, to the one node.
  std::array<std::uint8_t, PIECE_CHUNKS * NODE> level{};
  std::array<std::uint8_t, PIECE_CHUNKS / 2 * NODE> above{};
  hash_chunks(piece.data(), PIECE_CHUNKS, index * PIECE_CHUNKS, level.data());
  std::array<const std::uint8_t*, PIECE_CHUNKS / 2> pairs{};
  for (std::size_t nodes = PIECE_CHUNKS; nodes > 1; nodes /= 2) {
    for (std::size_t i = 0; i < nodes / 2; ++i) pairs[i] = level.data() + i * 2 * NODE;
    blake3_hash_many(pairs.data(), nodes / 2, 1, IV, 0, false, PARENT, 0, 0, above.data());
    std::copy_n(above.begin(), nodes / 2 * NODE, level.begin());
  }
  Blake3PieceHash out;
  std::copy_n(level.begin(), NODE, out.node.begin());
  return out;
}

void Blake3Joiner::add(const Blake3PieceHash& piece) {
  // As BLAKE3's own hasher merges its stack, in units of pieces: every trailing zero of the new
  // count closes a subtree. The node just added is never the last one (finish() takes that).
  Node node = piece.node;
  ++pieces_;
  for (std::uint64_t count = pieces_; (count & 1) == 0; count >>= 1) {
    node = bytes_of(parent_output(stack_[--depth_], node).compressed(0));
  }
  stack_[depth_++] = node;
}

Blake3Digest Blake3Joiner::finish(ByteView last) const {
  if (last.size() > BLAKE3_PIECE) {
    Blake3Joiner longer = *this;
    for (; last.size() > BLAKE3_PIECE; last = last.subspan(BLAKE3_PIECE)) {
      longer.add(blake3_piece(last.first(BLAKE3_PIECE), longer.pieces_));
    }
    return longer.finish(last);
  }
  if (pieces_ == 0) return blake3_hash(last);
  // The last bytes' chunks go on the stack as the pieces did, but chunk by chunk; the final
  // chunk's output then takes in the stack from the top down, and the last of those is the root.
  // (Without last bytes the tree has no end: the caller broke the rule, and gets a digest that
  // matches nothing.)
  auto stack = stack_;
  std::size_t depth = depth_;
  std::uint64_t chunks = pieces_ * PIECE_CHUNKS;
  const std::size_t whole = last.empty() ? 0 : (last.size() - 1) / CHUNK;  // chunks before the final one
  std::array<std::uint8_t, PIECE_CHUNKS * NODE> hashes{};
  if (whole > 0) hash_chunks(last.data(), whole, chunks, hashes.data());
  for (std::size_t i = 0; i < whole; ++i) {
    Node node{};
    std::copy_n(hashes.begin() + static_cast<std::ptrdiff_t>(i * NODE), NODE, node.begin());
    ++chunks;
    for (std::uint64_t count = chunks; (count & 1) == 0; count >>= 1) {
      node = bytes_of(parent_output(stack[--depth], node).compressed(0));
    }
    stack[depth++] = node;
  }
  Output output = chunk_output(last.subspan(whole * CHUNK), chunks);
  while (depth > 0) output = parent_output(stack[--depth], bytes_of(output.compressed(0)));
  const Node root = bytes_of(output.compressed(ROOT));
  Blake3Digest digest{};
  std::copy(root.begin(), root.end(), digest.begin());
  return digest;
}

Blake3OfBlocks::Blake3OfBlocks(std::uint64_t size)
    : end_at_(size == 0 ? 0 : (size - 1) / BLAKE3_PIECE * BLAKE3_PIECE) {
  end_.resize(static_cast<std::size_t>(size - end_at_));
}

void Blake3OfBlocks::add(std::uint64_t offset, ByteView block) {
  for (std::size_t at = 0; at < block.size(); at += BLAKE3_PIECE) {
    const std::uint64_t place = offset + at;
    const ByteView piece = block.subspan(at, std::min(BLAKE3_PIECE, block.size() - at));
    if (place >= end_at_) {
      if (place - end_at_ + piece.size() > end_.size()) return;  // past the end: not this input's
      std::lock_guard lock(mutex_);
      std::copy(piece.begin(), piece.end(), end_.begin() + static_cast<std::ptrdiff_t>(place - end_at_));
      continue;
    }
    if (place % BLAKE3_PIECE != 0 || piece.size() != BLAKE3_PIECE) return;  // not a piece: not this input's
    const std::uint64_t index = place / BLAKE3_PIECE;
    const Blake3PieceHash hash = blake3_piece(piece, index);
    std::lock_guard lock(mutex_);
    if (index < joined_.pieces()) continue;  // given twice: the first one was joined
    if (index == joined_.pieces()) {
      joined_.add(hash);
    } else {
      early_.emplace(index, hash);
    }
    // The early pieces are in order and all past the joined ones: the first is the next or none is.
    while (!early_.empty() && early_.begin()->first == joined_.pieces()) {
      joined_.add(early_.begin()->second);
      early_.erase(early_.begin());
    }
  }
}

Blake3Digest Blake3OfBlocks::finish() const {
  std::lock_guard lock(mutex_);
  // A piece still out leaves a gap the joiner cannot close: the digest then matches nothing.
  if (!early_.empty() || joined_.pieces() != end_at_ / BLAKE3_PIECE) return Blake3Digest{};
  return joined_.finish(end_);
}

}  // namespace ostrel::crypto
