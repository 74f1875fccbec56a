#pragma once
// BLAKE3 of one long input hashed on several threads: the input is cut into pieces of
// BLAKE3_PIECE bytes, each whole piece is hashed on its own, on any thread and in any order, and
// the results are joined in order with the input's last bytes. The digest is the plain BLAKE3
// digest of the whole input, as Blake3Hasher gives it. BLAKE3 is a tree of 1 KiB chunks whose
// nodes over 2^k chunks at a multiple of 2^k chunks depend on nothing else; a piece of 256
// chunks at its place is such a node. One thread hashes about 2.3 GB/s here: a file's hash was
// the one part of sending or saving it that no other thread could share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/bytes.hpp"
#include "crypto/blake3.hpp"

namespace ostrel::crypto {

inline constexpr std::size_t BLAKE3_PIECE = 262'144;

// The hash of one whole piece at its place in the input: the node over its chunks.
struct Blake3PieceHash {
  std::array<std::uint8_t, 32> node{};
};

// Piece number `index` of the input (the bytes from index × BLAKE3_PIECE on); `piece` holds
// exactly BLAKE3_PIECE bytes. Runs on any thread.
Blake3PieceHash blake3_piece(ByteView piece, std::uint64_t index);

// Joins the hashes of the whole pieces, given in order from piece 0 on, with the last bytes.
class Blake3Joiner {
 public:
  void add(const Blake3PieceHash& piece);
  std::uint64_t pieces() const { return pieces_; }
  // The digest of the input: the pieces added, then `last`, the rest of it. `last` is not empty
  // when pieces were added: the input's last bytes, a whole piece among them, end the tree
  // differently from a piece inside it.
  Blake3Digest finish(ByteView last) const;

 private:
  // The nodes of the whole subtrees so far, one for each set bit of pieces_, largest first, and
  // room for those that finish() adds within the last piece.
  std::array<std::array<std::uint8_t, 32>, 64 + 8> stack_{};
  std::size_t depth_ = 0;
  std::uint64_t pieces_ = 0;
};

// The digest of an input of a known size whose bytes come in blocks, in any order and from any
// thread: a block starts at a multiple of BLAKE3_PIECE and ends at one or at the input's end. Its
// whole pieces are hashed by the thread that adds it and joined as soon as those before them are,
// so only the pieces that came early are held, never one entry per piece of a size a peer named;
// the input's last piece is kept (a copy of at most BLAKE3_PIECE bytes) until finish().
class Blake3OfBlocks {
 public:
  explicit Blake3OfBlocks(std::uint64_t size);
  void add(std::uint64_t offset, ByteView block);
  // Once every byte was added.
  Blake3Digest finish() const;

 private:
  std::uint64_t end_at_;  // where the last piece begins
  mutable std::mutex mutex_;
  Blake3Joiner joined_;
  std::map<std::uint64_t, Blake3PieceHash> early_;  // pieces whose predecessors are still out
  Bytes end_;
};

}  // namespace ostrel::crypto
