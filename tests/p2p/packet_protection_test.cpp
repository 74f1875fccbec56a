// Our packet protection against the GnuTLS glue's: a peer that still seals with GnuTLS must read
// what we seal, and the other way round, so the bytes must be the same for every length a
// packet can have; and a packet altered anywhere must be refused.

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/detail/packet_protection.hpp"
#include "support/test_bytes.hpp"

namespace ostrel::p2p::detail {
namespace {

using ostrel::testing::random_bytes;

ngtcp2_crypto_aead aead_of(gnutls_cipher_algorithm_t cipher) {
  return {reinterpret_cast<void*>(static_cast<std::intptr_t>(cipher)), 16};
}

struct Keys {
  ngtcp2_crypto_aead aead;
  ngtcp2_crypto_aead_ctx ours{};
  ngtcp2_crypto_aead_ctx glue{};
  Keys(gnutls_cipher_algorithm_t cipher, std::size_t key_size) : aead(aead_of(cipher)) {
    const Bytes key = random_bytes(key_size, 2);
    ours = make_packet_aead(aead, key.data());
    EXPECT_EQ(ngtcp2_crypto_aead_ctx_encrypt_init(&glue, &aead, key.data(), 12), 0);
  }
  ~Keys() {
    delete_packet_aead(nullptr, &ours, nullptr);
    ngtcp2_crypto_aead_ctx_free(&glue);
  }
};

struct Packet {
  Bytes nonce = random_bytes(12, 3);
  Bytes aad;
  Bytes plaintext;
};

Bytes seal(const Keys& keys, const ngtcp2_crypto_aead_ctx& ctx, const Packet& packet) {
  Bytes out(packet.plaintext.size() + 16);
  EXPECT_EQ(encrypt_packet(out.data(), &keys.aead, &ctx, packet.plaintext.data(), packet.plaintext.size(),
                           packet.nonce.data(), packet.nonce.size(), packet.aad.data(), packet.aad.size()),
            0);
  return out;
}

int open(const Keys& keys, const Bytes& sealed, const Packet& packet, Bytes& plaintext) {
  plaintext.assign(sealed.size() >= 16 ? sealed.size() - 16 : 0, 0);
  return decrypt_packet(plaintext.data(), &keys.aead, &keys.ours, sealed.data(), sealed.size(), packet.nonce.data(),
                        packet.nonce.size(), packet.aad.data(), packet.aad.size());
}

TEST(PacketProtection, SealsAndOpensAsTheGnuTlsGlueDoes) {
  struct Case {
    gnutls_cipher_algorithm_t cipher;
    std::size_t key_size;
  };
  for (const Case c : {Case{GNUTLS_CIPHER_AES_128_GCM, 16}, Case{GNUTLS_CIPHER_AES_256_GCM, 32}}) {
    Keys keys(c.cipher, c.key_size);
    if (keys.ours.native_handle == nullptr) GTEST_SKIP() << "this processor has no AES instructions";
    // Payloads of one byte up to a full packet, across the cipher's 16-byte blocks and the
    // library's wider lanes; headers of a short packet's lengths.
    for (const std::size_t size : {1, 15, 16, 17, 63, 64, 65, 255, 256, 1200, 1452}) {
      SCOPED_TRACE(::testing::Message() << "cipher " << c.cipher << ", " << size << " bytes");
      Packet packet{.aad = random_bytes(1 + size % 25, 4), .plaintext = random_bytes(size, 5 + size)};
      const Bytes ours = seal(keys, keys.ours, packet);
      EXPECT_EQ(ours, seal(keys, keys.glue, packet));

      Bytes in_place = packet.plaintext;  // as ngtcp2 seals: over the payload it wrote
      in_place.resize(size + 16);
      ASSERT_EQ(encrypt_packet(in_place.data(), &keys.aead, &keys.ours, in_place.data(), size, packet.nonce.data(),
                               12, packet.aad.data(), packet.aad.size()),
                0);
      EXPECT_EQ(in_place, ours);

      Bytes opened;
      ASSERT_EQ(open(keys, ours, packet, opened), 0);
      EXPECT_EQ(opened, packet.plaintext);
    }
  }
}

TEST(PacketProtection, RefusesAnAlteredPacket) {
  for (const auto& [cipher, key_size] : {std::pair{GNUTLS_CIPHER_AES_128_GCM, 16}, std::pair{GNUTLS_CIPHER_AES_256_GCM, 32}}) {
    SCOPED_TRACE(::testing::Message() << "cipher " << cipher);
    Keys keys(cipher, key_size);
    if (keys.ours.native_handle == nullptr) GTEST_SKIP() << "this processor has no AES instructions";
    Packet packet{.aad = random_bytes(21, 4), .plaintext = random_bytes(1200, 5)};
    const Bytes sealed = seal(keys, keys.ours, packet);
    Bytes opened;

    for (const std::size_t at : {std::size_t{0}, std::size_t{600}, sealed.size() - 16, sealed.size() - 1}) {
      Bytes altered = sealed;  // the payload's first, a middle byte, the tag's first and last
      altered[at] ^= 0x01;
      EXPECT_EQ(open(keys, altered, packet, opened), NGTCP2_ERR_DECRYPT) << "byte " << at;
    }
    Packet other_header = packet;
    other_header.aad[0] ^= 0x80;
    EXPECT_EQ(open(keys, sealed, other_header, opened), NGTCP2_ERR_DECRYPT);
    Packet other_number = packet;
    other_number.nonce[11] ^= 0x01;
    EXPECT_EQ(open(keys, sealed, other_number, opened), NGTCP2_ERR_DECRYPT);
    EXPECT_EQ(open(keys, Bytes(sealed.begin(), sealed.begin() + 15), packet, opened), NGTCP2_ERR_DECRYPT)
        << "shorter than a tag";
    EXPECT_EQ(open(keys, sealed, packet, opened), 0);
  }
}

TEST(PacketProtection, LeavesOtherCiphersToTheGlue) {
  const ngtcp2_crypto_aead chacha = aead_of(GNUTLS_CIPHER_CHACHA20_POLY1305);
  const Bytes key = random_bytes(32, 2);
  EXPECT_EQ(make_packet_aead(chacha, key.data()).native_handle, nullptr);
}

}  // namespace
}  // namespace ostrel::p2p::detail
