/*
 * Checks authenticated encryption against a published example, then changes one input at a time
 * and expects opening to fail. The fixture holds the inputs and the expected sealed bytes, which
 * are the ciphertext followed by a 16-byte tag. Each test builds its own fixtures, so a change
 * made in one never reaches another.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "base/codecs.hpp"

namespace ostrel::crypto {
namespace {

using base::hex_decode;

Bytes hex(std::string_view text) { return hex_decode(text).value(); }

// RFC 8439, section 2.8.2.
struct Rfc8439 {
  Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Bytes nonce = hex("070000004041424344454647");
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  Bytes plaintext = to_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.");
  Bytes sealed = hex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585"
      "808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691");  // the tag

  // The length given is the constant, not key.size(), so a test may flip bytes of the key or nonce
  // but must not shorten them.
  AeadKey k() const { return AeadKey(key.data(), AEAD_KEY_SIZE); }
  AeadNonce n() const { return AeadNonce(nonce.data(), AEAD_NONCE_SIZE); }
};

TEST(Aead, sealsAndOpensTheRfc8439Example) {
  Rfc8439 v;
  EXPECT_EQ(aead_seal(v.k(), v.n(), v.plaintext, v.aad), v.sealed);
  auto opened = aead_open(v.k(), v.n(), v.sealed, v.aad);
  ASSERT_TRUE(opened.has_value()) << opened.error().describe();
  EXPECT_EQ(*opened, v.plaintext);
}

TEST(Aead, refusesAnyChangeToTheSealedBytesNonceKeyOrAssociatedData) {
  Rfc8439 v;
  // The kind of the error counts too: a failure for some other reason would not pass as a refusal.
  auto refused = [&](const Rfc8439& changed) {
    auto opened = aead_open(changed.k(), changed.n(), changed.sealed, changed.aad);
    return !opened.has_value() && opened.error().is(ErrorKind::Invalid);
  };
  // The tag is the last 16 bytes, so size - 17 is the final ciphertext byte: of 130 sealed bytes,
  // index 113, with the tag at 114 to 129.
  for (std::size_t at : {std::size_t{0}, v.sealed.size() - 17, v.sealed.size() - 1}) {
    Rfc8439 changed;
    changed.sealed[at] ^= 0x01;  // in the ciphertext, its last byte, the tag
    EXPECT_TRUE(refused(changed)) << "byte " << at;
  }
  Rfc8439 other_key, other_nonce, other_aad, no_aad, cut;
  other_key.key[31] ^= 0x80;
  other_nonce.nonce[0] ^= 0x01;
  other_aad.aad[5] ^= 0x01;
  no_aad.aad.clear();
  // Still longer than a tag, so a check for the minimum length alone would not refuse it.
  cut.sealed.pop_back();
  for (const Rfc8439* changed : {&other_key, &other_nonce, &other_aad, &no_aad, &cut})
    EXPECT_TRUE(refused(*changed));
}

TEST(Aead, handlesEmptyPlaintextAndInputShorterThanATag) {
  Rfc8439 v;
  // With nothing to encrypt, the output is the tag alone.
  Bytes sealed = aead_seal(v.k(), v.n(), {});
  ASSERT_EQ(sealed.size(), AEAD_TAG_SIZE);
  auto opened = aead_open(v.k(), v.n(), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
  // Up to one byte short of a tag; an unsigned size minus 16 would wrap around here, so the length
  // has to be checked first.
  for (std::size_t size : {0, 1, 15}) {
    Bytes short_input(size, 0);
    EXPECT_FALSE(aead_open(v.k(), v.n(), short_input).has_value()) << size;
  }
}

}  // namespace
}  // namespace ostrel::crypto
