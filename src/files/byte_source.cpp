/*
 * Forwards exact reads to the borrowed pipe reader, which must outlive them.
 */
#include "files/byte_source.hpp"

namespace ostrel::files {

runtime::Task<Status> PipeSource::read_exact(std::span<std::uint8_t> into) {
  co_return co_await reader_.read_exact(into);
}

}  // namespace ostrel::files
