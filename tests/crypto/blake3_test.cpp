// BLAKE3 checked against the reference command-line tool, b3sum, in all three modes, with input
// lengths on both sides of the 64-byte block and the 1024-byte chunk boundaries and with output
// lengths shorter and longer than one 64-byte output block.

#include "crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/codecs.hpp"
#include "command.hpp"
#include "support/sandbox.hpp"

namespace ostrel::crypto {
namespace {

using base::hex_encode;

using testing::quoted;
using testing::run_command;
using testing::write_file;

constexpr std::string_view CONTEXT = "ostrel 2026-12-19 test context for derive_key";

// The input pattern of the official test vectors: byte i is i mod 251.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

Bytes key_bytes() {
  Bytes key(BLAKE3_KEY_SIZE);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xa0 + i);
  return key;
}

enum class Mode { Plain, Keyed, DeriveKey };

class Blake3Test : public ::testing::Test {
 protected:
  // b3sum's output for `input` in `mode`, `out_len` bytes, as lower-case hex.
  std::string reference(Mode mode, ByteView input, std::size_t out_len) {
    write_file(sandbox_ / "input", input);
    write_file(sandbox_ / "key", key_bytes());
    std::string command = "b3sum --no-names -l " + std::to_string(out_len);
    if (mode == Mode::Keyed) command += " --keyed";
    if (mode == Mode::DeriveKey) {
      command += " --derive-key '";
      command += CONTEXT;
      command += "'";
    }
    command += " ";
    command += quoted(sandbox_ / "input");
    command += " < ";
    command += quoted(sandbox_ / "key");
    auto result = run_command(command);
    EXPECT_EQ(result.status, 0) << command;
    while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
    return result.output;
  }

  static Blake3Hasher hasher(Mode mode) {
    Bytes key = key_bytes();
    switch (mode) {
      case Mode::Keyed: return Blake3Hasher::new_keyed(Blake3Key(key.data(), BLAKE3_KEY_SIZE));
      case Mode::DeriveKey: return Blake3Hasher::new_derive_key(CONTEXT);
      case Mode::Plain: break;
    }
    return Blake3Hasher();
  }

  ostrel::testing::Sandbox sandbox_;
};

TEST_F(Blake3Test, matchesB3sumInEveryModeAcrossBlockAndChunkBoundaries) {
  const std::size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 31745, 102400};
  const std::size_t out_lens[] = {1, 32, 65, 131};
  for (Mode mode : {Mode::Plain, Mode::Keyed, Mode::DeriveKey}) {
    for (std::size_t size : sizes) {
      Bytes input = pattern(size);
      for (std::size_t out_len : out_lens) {
        SCOPED_TRACE("mode " + std::to_string(static_cast<int>(mode)) + ", " +
                     std::to_string(size) + " bytes, output " + std::to_string(out_len));
        Bytes out(out_len);
        hasher(mode).update(input).finalize(out);
        EXPECT_EQ(hex_encode(out), reference(mode, input, out_len));
      }
    }
  }
}

TEST_F(Blake3Test, oneShotHelpersAgreeWithB3sum) {
  Bytes input = pattern(1025);
  Bytes key = key_bytes();
  EXPECT_EQ(hex_encode(blake3_hash(input)), reference(Mode::Plain, input, 32));
  EXPECT_EQ(hex_encode(blake3_keyed_hash(Blake3Key(key.data(), BLAKE3_KEY_SIZE), input)),
            reference(Mode::Keyed, input, 32));
  EXPECT_EQ(hex_encode(blake3_derive_key(CONTEXT, input, 16)), reference(Mode::DeriveKey, input, 16));
  EXPECT_EQ(hex_encode(blake3_derive_key32(CONTEXT, input).view()),
            reference(Mode::DeriveKey, input, 32));
}

TEST(Blake3Hasher, givesTheSameDigestHoweverTheInputIsSplit) {
  Bytes input = pattern(31745);
  Blake3Digest whole = blake3_hash(input);
  // Pieces that end inside a block, on a block edge, on a chunk edge and past it.
  for (std::size_t piece : {1, 7, 63, 64, 65, 1000, 1024, 1025, 4096, 16385}) {
    Blake3Hasher hasher;
    for (std::size_t at = 0; at < input.size(); at += piece)
      hasher.update(ByteView(input).subspan(at, std::min(piece, input.size() - at)));
    EXPECT_EQ(hasher.finalize32(), whole) << "pieces of " << piece;
  }
}

TEST(Blake3Hasher, finalizeLeavesTheStateSoInputCanContinue) {
  Bytes input = pattern(3000);
  Blake3Hasher hasher;
  hasher.update(ByteView(input).first(1500));
  Blake3Digest half = hasher.finalize32();
  Blake3Hasher fork = hasher;  // a copy continues on its own
  hasher.update(ByteView(input).subspan(1500));
  EXPECT_EQ(half, blake3_hash(ByteView(input).first(1500)));
  EXPECT_EQ(hasher.finalize32(), blake3_hash(input));
  EXPECT_EQ(fork.finalize32(), half);
  // The first 32 bytes of a longer output are the digest.
  Bytes long_out(100);
  hasher.finalize(long_out);
  EXPECT_TRUE(std::equal(long_out.begin(), long_out.begin() + 32, blake3_hash(input).begin()));
  hasher.reset();
  EXPECT_EQ(hasher.finalize32(), blake3_hash({}));
}

}  // namespace
}  // namespace ostrel::crypto
