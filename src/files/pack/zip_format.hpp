#pragma once
// The ZIP records that the folder archive writer emits and the unpacker reads back (PKWARE
// APPNOTE with the zip64 extensions). All integers in these records are little-endian.

#include <cstddef>
#include <cstdint>

#include "base/bytes.hpp"

namespace ostrel::files::zip {

inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50;
inline constexpr std::uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074B50;
inline constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014B50;
inline constexpr std::uint32_t END_SIGNATURE = 0x06054B50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064B50;
inline constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064B50;
inline constexpr std::uint16_t ZIP64_EXTRA_ID = 0x0001;

inline constexpr std::size_t LOCAL_HEADER_SIZE = 30;
inline constexpr std::size_t CENTRAL_HEADER_SIZE = 46;
inline constexpr std::size_t END_SIZE = 22;
inline constexpr std::size_t ZIP64_LOCATOR_SIZE = 20;
inline constexpr std::size_t ZIP64_END_SIZE = 56;

// General-purpose flag bits.
inline constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001;
inline constexpr std::uint16_t FLAG_DATA_DESCRIPTOR = 0x0008;
inline constexpr std::uint16_t FLAG_UTF8 = 0x0800;

inline constexpr std::uint16_t METHOD_STORED = 0;
inline constexpr std::uint16_t METHOD_DEFLATED = 8;

// Every entry is dated 1980-01-01 00:00:00, whatever the source's time.
inline constexpr std::uint16_t DOS_DATE = 0x0021;
inline constexpr std::uint16_t DOS_TIME = 0;

// Host 3 (Unix) in the upper byte, so readers take the upper half of the external attributes
// as a Unix mode; APPNOTE 4.5 (zip64) in the lower byte.
inline constexpr std::uint16_t VERSION_MADE_BY = (3 << 8) | 45;
inline constexpr std::uint16_t VERSION_NEEDED = 20;
inline constexpr std::uint16_t VERSION_NEEDED_ZIP64 = 45;

// External attributes: a folder is 040755 with the MS-DOS directory bit, a file a plain
// regular file 0100644.
inline constexpr std::uint32_t DOS_DIRECTORY_ATTRIBUTE = 0x10;
inline constexpr std::uint32_t FOLDER_ATTRIBUTES = (0040755u << 16) | DOS_DIRECTORY_ATTRIBUTE;
inline constexpr std::uint32_t FILE_ATTRIBUTES = 0100644u << 16;

// A classic field holding this value means "see the zip64 record".
inline constexpr std::uint16_t MAX16 = 0xFFFF;
inline constexpr std::uint32_t MAX32 = 0xFFFFFFFF;

enum class Method : std::uint16_t { Stored = METHOD_STORED, Deflated = METHOD_DEFLATED };

// Whether a file entry of `size` bytes must carry zip64 sizes. The writer decides this before the
// data is seen, so a deflated entry is sized by DEFLATE's worst-case growth: size + size / 100 + 65.
constexpr bool is_large_entry(Method method, std::uint64_t size) {
  if (method == Method::Stored) return size > 0xFFFFFFFEull;
  return size + size / 100 + 65 >= 0x100000000ull;
}

namespace detail {

inline void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
inline void put64(Bytes& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Readers of a little-endian field at `at`; the caller has checked that it lies inside `in`.
inline std::uint16_t get16(ByteView in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] | (in[at + 1] << 8));
}
inline std::uint32_t get32(ByteView in, std::size_t at) {
  return get16(in, at) | (static_cast<std::uint32_t>(get16(in, at + 2)) << 16);
}
inline std::uint64_t get64(ByteView in, std::size_t at) {
  return get32(in, at) | (static_cast<std::uint64_t>(get32(in, at + 4)) << 32);
}

}  // namespace detail
}  // namespace ostrel::files::zip
