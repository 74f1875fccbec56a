#include "files/byte_source.hpp"

namespace ostrel::files {

runtime::Task<Status> ByteSource::read_pieces(std::span<std::uint8_t> into, BytePieces&) {
  co_return co_await read_exact(into);
}

runtime::Task<Status> PipeSource::read_exact(std::span<std::uint8_t> into) {
  co_return co_await reader_.read_exact(into);
}

}  // namespace ostrel::files
