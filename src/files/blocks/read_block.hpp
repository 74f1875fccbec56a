#pragma once
// Reading one block of a file from the transfer stream.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "files/byte_source.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::files {

inline constexpr std::string_view TRANSFER_INTERRUPTED = "The transfer was interrupted.";

// Reads the next block, of plain length n = `into.size()` (1 to 262,144; a plain transfer may
// read up to a plain piece at once). Plain transfer: the n bytes into `into`, "The transfer was
// interrupted." when they can't be read. Compressed: a 4-byte big-endian length L, then the n
// plain bytes into `into` when L = n, or an L-byte raw DEFLATE body when 3 <= L < n, which is the
// result (to inflate into `into` with decompress_block_into); any other L is "Invalid transfer
// block." without reading further.
// Read failures of the compressed form are the source's own errors. An empty result: the block
// is in `into`.
runtime::Task<Result<std::optional<Bytes>>> read_block_body(ByteSource& source, std::span<std::uint8_t> into,
                                                            bool compressed);

}  // namespace ostrel::files
