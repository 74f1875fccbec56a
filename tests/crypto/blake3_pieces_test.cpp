// The BLAKE3 of an input hashed in pieces, joined, against the library's own hasher over the
// same bytes: piece counts whose subtrees merge differently on the stack, and last parts on both
// sides of the block, chunk and piece boundaries.

#include "crypto/blake3_pieces.hpp"

#include <gtest/gtest.h>

#include <string>

#include "crypto/blake3.hpp"

namespace ostrel::crypto {
namespace {

Bytes noise(std::size_t size) {
  Bytes bytes(size);
  std::uint64_t x = 0x9e3779b97f4a7c15;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

Blake3Digest joined(ByteView input, std::size_t pieces) {
  Blake3Joiner joiner;
  for (std::size_t i = 0; i < pieces; ++i) {
    joiner.add(blake3_piece(ByteView(input.data() + i * BLAKE3_PIECE, BLAKE3_PIECE), i));
  }
  return joiner.finish(input.subspan(pieces * BLAKE3_PIECE));
}

TEST(Blake3PiecesTest, joinedPiecesGiveTheDigestOfTheWholeInput) {
  const Bytes input = noise(38 * BLAKE3_PIECE);
  for (std::size_t pieces : {0, 1, 2, 3, 4, 5, 7, 8, 9, 37}) {
    for (std::size_t last : {1, 64, 65, 1023, 1024, 1025, 4096, 100'000, 262'143, 262'144}) {
      const ByteView whole = ByteView(input).first(pieces * BLAKE3_PIECE + last);
      SCOPED_TRACE(std::to_string(pieces) + " pieces, then " + std::to_string(last) + " bytes");
      EXPECT_EQ(joined(whole, pieces), blake3_hash(whole));
    }
  }
  EXPECT_EQ(Blake3Joiner().finish({}), blake3_hash({}));
  // Last bytes longer than a piece are hashed as more pieces first.
  EXPECT_EQ(joined(ByteView(input).first(9 * BLAKE3_PIECE + 77), 2), blake3_hash(ByteView(input).first(9 * BLAKE3_PIECE + 77)));
}

// Blocks of one or four pieces added last first, as threads that finish in any order would.
TEST(Blake3PiecesTest, blocksAddedInAnyOrderGiveTheDigestOfTheWholeInput) {
  const Bytes input = noise(9 * BLAKE3_PIECE);
  for (std::size_t block : {BLAKE3_PIECE, 4 * BLAKE3_PIECE}) {
    for (std::size_t size : {0, 1, 1025, 262'144, 262'145, 1'048'576, 1'048'577, 9 * 262'144 - 5}) {
      SCOPED_TRACE(std::to_string(block) + "-byte blocks of " + std::to_string(size) + " bytes");
      const ByteView whole = ByteView(input).first(size);
      Blake3OfBlocks hash(size);
      for (std::size_t at = (size == 0 ? 0 : (size - 1) / block * block) + block; at >= block; at -= block) {
        const std::size_t from = at - block;
        hash.add(from, whole.subspan(from, std::min(block, size - from)));
      }
      EXPECT_EQ(hash.finish(), blake3_hash(whole));
    }
  }
}

// The size comes from a peer's manifest: the hasher holds only the pieces that came early, so a
// named size of 1 PiB costs nothing, and a piece that never came gives a digest that matches none.
TEST(Blake3PiecesTest, aNamedSizeHoldsNothingAndAMissingPieceMatchesNothing) {
  const Bytes input = noise(3 * BLAKE3_PIECE);
  Blake3OfBlocks huge(std::uint64_t{1} << 50);
  huge.add(0, ByteView(input).first(BLAKE3_PIECE));
  Blake3OfBlocks gap(input.size());
  gap.add(0, ByteView(input).first(BLAKE3_PIECE));
  gap.add(2 * BLAKE3_PIECE, ByteView(input).subspan(2 * BLAKE3_PIECE));
  EXPECT_NE(gap.finish(), blake3_hash(input));
  gap.add(BLAKE3_PIECE, ByteView(input).subspan(BLAKE3_PIECE, BLAKE3_PIECE));
  EXPECT_EQ(gap.finish(), blake3_hash(input));
}

}  // namespace
}  // namespace ostrel::crypto
