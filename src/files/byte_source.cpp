#include "files/byte_source.hpp"

namespace ostrel::files {

runtime::Task<Status> ByteSource::read_pieces(std::size_t n, BytePieces& pieces) {
  BytePiece piece{Bytes(n), 0};
  if (Status read = co_await read_exact(piece.data); !read) co_return read;
  pieces.push_back(std::move(piece));
  co_return Status{};
}

runtime::Task<Status> PipeSource::read_exact(std::span<std::uint8_t> into) {
  co_return co_await reader_.read_exact(into);
}

}  // namespace ostrel::files
