/*
 * Converts bytes to text and back. The base64 and z-base-32 functions share one pair of
 * bit-regrouping loops, encode_bits and decode_bits, which take the alphabet or its reverse table
 * and the number of bits per character; hex handles half bytes by itself. The reverse tables are
 * built at compile time from the encoding alphabets, so both directions agree. Malformed text
 * comes back as an Invalid error.
 */
#include "base/codecs.hpp"

#include <array>
#include <cstdint>

namespace ostrel::base {
namespace {

constexpr std::string_view BASE64_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view BASE64_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view ZBASE32 = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view HEX = "0123456789abcdef";

constexpr std::uint8_t NOT_IN_ALPHABET = 0xff;

// The reverse of an alphabet: character -> value, NOT_IN_ALPHABET elsewhere.
constexpr std::array<std::uint8_t, 256> reverse_table(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(NOT_IN_ALPHABET);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto BASE64_STD_REVERSE = reverse_table(BASE64_STD);
constexpr auto BASE64_URL_REVERSE = reverse_table(BASE64_URL);
constexpr auto ZBASE32_REVERSE = reverse_table(ZBASE32);

// Writes `bytes` as groups of `bits` bits, most significant first, the last group padded with
// zero bits. Serves base64 (6 bits) and z-base-32 (5 bits).
std::string encode_bits(ByteView bytes, std::string_view alphabet, unsigned bits) {
  std::string out;
  out.reserve((bytes.size() * 8 + bits - 1) / bits);
  std::uint32_t buffer = 0;
  unsigned held = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (std::uint8_t byte : bytes) {
    // Bits already written stay above the low `held` bits until they are shifted out, and the mask
    // hides them. At most 5 bits wait when a byte arrives, so 13 bits matter at most.
    buffer = (buffer << 8) | byte;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out.push_back(alphabet[(buffer >> held) & mask]);
    }
  }
  // In base64 the single byte 0x4d gives 010011 (19, "T") and leaves 01; shifted left by 4 that is
  // 010000 (16, "Q"), so the text is "TQ".
  if (held > 0) out.push_back(alphabet[(buffer << (bits - held)) & mask]);
  return out;
}

// The reverse of encode_bits. Refuses characters outside the alphabet, a length that no byte
// count encodes to, and non-zero padding bits.
Result<Bytes> decode_bits(std::string_view text, const std::array<std::uint8_t, 256>& reverse, unsigned bits,
                          std::string_view name) {
  const std::size_t total_bits = text.size() * bits;
  // With 6 bits, a length of 1 modulo 4 leaves 6 spare bits and fails below, while 2 and 3 leave 4
  // and 2. With 5 bits, lengths of 1, 3 and 6 modulo 8 fail.
  const std::size_t spare = total_bits % 8;
  // A valid length leaves fewer spare bits than one character holds.
  if (spare >= bits) return fail("Invalid " + std::string(name) + ": impossible length.", ErrorKind::Invalid);
  Bytes out;
  out.reserve(total_bits / 8);
  std::uint32_t buffer = 0;
  unsigned held = 0;
  for (char c : text) {
    // Where char is signed, the cast keeps bytes from 0x80 up from becoming negative indexes.
    const std::uint8_t value = reverse[static_cast<unsigned char>(c)];
    if (value == NOT_IN_ALPHABET) {
      return fail("Invalid " + std::string(name) + ": unexpected character.", ErrorKind::Invalid);
    }
    buffer = (buffer << bits) | value;
    held += bits;
    // Fewer than 8 bits wait here and a character adds at most 6, so there is never a second byte
    // to take out.
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
    }
    // Dropping the delivered bits leaves just the padding in `buffer` after the last character:
    // "TQ" leaves 0000, while "TR" leaves 0001 and is refused.
    buffer &= (1u << held) - 1;
  }
  if (buffer != 0)
    return fail("Invalid " + std::string(name) + ": non-zero trailing bits.", ErrorKind::Invalid);
  return out;
}

}  // namespace

std::string base64url_encode(ByteView bytes) { return encode_bits(bytes, BASE64_URL, 6); }

Result<Bytes> base64url_decode(std::string_view text) {
  return decode_bits(text, BASE64_URL_REVERSE, 6, "base64url");
}

std::string base64_encode(ByteView bytes) {
  std::string out = encode_bits(bytes, BASE64_STD, 6);
  // Lengths of 2, 3 and 4 get 2, 1 and 0 signs; the outer modulo keeps full groups and empty text
  // from getting four.
  out.append((4 - out.size() % 4) % 4, '=');
  return out;
}

Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid base64: impossible length.", ErrorKind::Invalid);
  // At most two "=", only at the end; the rest must then be a valid unpadded form whose length
  // needs exactly that padding.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  // Two signs need a body of 2 modulo 4, one sign a body of 3. "A===" passes here because only two
  // signs are counted, but decode_bits then refuses the sign left in the body.
  if (padding > 0 && body.size() % 4 != 4 - padding) {
    return fail("Invalid base64: bad padding.", ErrorKind::Invalid);
  }
  return decode_bits(body, BASE64_STD_REVERSE, 6, "base64");
}

std::string hex_encode(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out.push_back(HEX[byte >> 4]);
    out.push_back(HEX[byte & 0x0f]);
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Invalid hex: odd length.", ErrorKind::Invalid);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]);
    const int lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail("Invalid hex: unexpected character.", ErrorKind::Invalid);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string zbase32_encode(ByteView bytes) { return encode_bits(bytes, ZBASE32, 5); }

Result<Bytes> zbase32_decode(std::string_view text) {
  return decode_bits(text, ZBASE32_REVERSE, 5, "z-base-32");
}

}  // namespace ostrel::base
