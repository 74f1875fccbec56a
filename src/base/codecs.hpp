#pragma once
// Text forms of bytes: URL-safe base64 without padding, standard base64 with padding, lower-case
// hexadecimal and z-base-32. Every decoder is strict and accepts only the one canonical text an
// encoder produces, so that a decoded value always encodes back to the same text.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::base {

// URL-safe alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(ByteView bytes);
// Refuses "=", "+", "/", any other character outside the alphabet, a length of 1 modulo 4 and
// non-zero unused low bits in the last character. Errors are ErrorKind::Invalid.
Result<Bytes> base64url_decode(std::string_view text);

// Standard alphabet ("+" and "/"), padded with "=" to a multiple of 4 characters.
std::string base64_encode(ByteView bytes);
// Refuses a length that is not a multiple of 4, misplaced or missing padding, "-", "_", white
// space and non-zero unused bits.
Result<Bytes> base64_decode(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode(ByteView bytes);
// Lower-case digits only (upper case is refused) and an even length.
Result<Bytes> hex_decode(std::string_view text);

// z-base-32 ("ybndrfg8ejkmcpqxot1uwisza345h769"), most significant bit first, no padding; the
// last character carries the remaining bits followed by zero bits (32 bytes give 52 characters).
std::string zbase32_encode(ByteView bytes);
// Lower-case alphabet only; refuses impossible lengths and non-zero unused bits.
Result<Bytes> zbase32_decode(std::string_view text);

}  // namespace ostrel::base
