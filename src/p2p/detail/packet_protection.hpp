#pragma once
// Internal: sealing and opening 1-RTT packets with the AES-GCM of Intel's multi-buffer library.
//
// ngtcp2's GnuTLS glue seals and opens every packet on the connection's network thread, and
// GnuTLS's AES-128-GCM costs about 0.6 µs for a full packet on this hardware, a third of what
// a fast transfer's network thread does per packet; the multi-buffer library's code takes about
// 0.16 µs. The bytes on the wire are the same: it is the same cipher under the same keys.
//
// The glue installs the first keys of each encryption level into the connection itself, out of
// reach. Every later 1-RTT key comes through the key-update callback, which hands over the key:
// there `update_packet_keys` puts our own context in place of the glue's. So the dialling side
// updates the keys once as soon as the handshake allows it (`should_move_keys`), and from then
// on both sides protect their packets with our contexts. Everything else (the handshake's
// packets, header protection, a cipher suite or a processor the library can't serve) stays with
// the glue.
//
// Our contexts are told from the glue's by the lowest bit of the native handle, which a GnuTLS
// handle, a pointer to a heap object, never has set.

#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

namespace ostrel::p2p::detail {

// The ngtcp2 callbacks: each serves our contexts and passes the glue's to the glue.
int encrypt_packet(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const std::uint8_t* plaintext, std::size_t plaintext_len, const std::uint8_t* nonce,
                   std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len);
int decrypt_packet(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const std::uint8_t* ciphertext, std::size_t ciphertext_len, const std::uint8_t* nonce,
                   std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len);
int update_packet_keys(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                       ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                       std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                       const std::uint8_t* current_tx_secret, std::size_t secret_len, void* user_data);
void delete_packet_aead(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);

// Whether this processor lets the library serve AES-GCM at all.
bool packet_protection_available();
// Whether a connection with this handshake's cipher suite gains by moving to our contexts.
bool should_move_keys(ngtcp2_conn* conn);

// Our context for `key` (16 bytes for AES-128-GCM, 32 for AES-256-GCM) if the library serves
// `aead` on this processor, else a null handle. Freed by delete_packet_aead.
ngtcp2_crypto_aead_ctx make_packet_aead(const ngtcp2_crypto_aead& aead, const std::uint8_t* key);

// How many of our contexts this process has made: the tests' view of the key updates.
std::uint64_t packet_keys_made();

}  // namespace ostrel::p2p::detail
