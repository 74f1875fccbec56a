#pragma once
// Reading one block of a file from the transfer stream.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.hpp"
#include "files/byte_source.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::files {

inline constexpr std::string_view TRANSFER_INTERRUPTED = "The transfer was interrupted.";

// Reads the block whose plain length n is `into.size()` (1 to 262,144) into `into`. Plain
// transfer: n bytes, "The transfer was interrupted." when they can't be read. Compressed: a
// 4-byte big-endian length L, then n plain bytes when L = n, or an L-byte raw DEFLATE body when
// 3 <= L < n (inflated on the blocking pool from 32,768 bytes on); any other L is "Invalid
// transfer block." without reading further. Read failures of the compressed form are the
// source's own errors.
runtime::Task<Status> read_block(ByteSource& source, std::span<std::uint8_t> into, bool compressed);

}  // namespace ostrel::files
