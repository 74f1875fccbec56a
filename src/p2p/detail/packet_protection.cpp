#include "p2p/detail/packet_protection.hpp"

#include <gnutls/gnutls.h>
#include <intel-ipsec-mb.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <atomic>
#include <new>
#include <span>

#include "crypto/secure.hpp"

namespace ostrel::p2p::detail {
namespace {

constexpr std::size_t TAG_LENGTH = 16;
constexpr std::size_t NONCE_LENGTH = 12;  // AES-GCM's in QUIC; the library's calls take no other
constexpr std::uintptr_t OURS = 1;        // the tag bit of our native handles

struct PacketKey {
  gcm_key_data expanded;  // the round keys and the GHASH tables
  // The library's sealing and opening for this key's size, chosen once with the key.
  aes_gcm_enc_dec_t seal = nullptr;
  aes_gcm_enc_dec_t open = nullptr;
};
// The library's code faults on key tables that are not aligned to 64 bytes (see ipsec_mb in
// cmake/Dependencies.cmake); aligned `new` gives them that.
static_assert(alignof(gcm_key_data) == 64);

std::atomic<std::uint64_t> keys_made = 0;

// The library's code for this processor, chosen once; null where the processor has no AES
// instructions, since the library's fallback is no faster than GnuTLS's.
IMB_MGR* library() {
  static IMB_MGR* const manager = []() -> IMB_MGR* {
    IMB_MGR* candidate = alloc_mb_mgr(0);
    if (candidate == nullptr) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(candidate, &arch);
    if (imb_get_errno(candidate) != 0 || arch < IMB_ARCH_SSE) {
      free_mb_mgr(candidate);
      return nullptr;
    }
    return candidate;  // kept for the life of the process; every connection uses it
  }();
  return manager;
}

// The GnuTLS cipher behind an ngtcp2 AEAD of the glue, and whether we serve it.
bool served(const ngtcp2_crypto_aead& aead) {
  const auto cipher = static_cast<gnutls_cipher_algorithm_t>(reinterpret_cast<std::intptr_t>(aead.native_handle));
  return (cipher == GNUTLS_CIPHER_AES_128_GCM || cipher == GNUTLS_CIPHER_AES_256_GCM) && library() != nullptr;
}

bool is_ours(const ngtcp2_crypto_aead_ctx* ctx) {
  return (reinterpret_cast<std::uintptr_t>(ctx->native_handle) & OURS) != 0;
}

const PacketKey& key_of(const ngtcp2_crypto_aead_ctx* ctx) {
  return *reinterpret_cast<const PacketKey*>(reinterpret_cast<std::uintptr_t>(ctx->native_handle) & ~OURS);
}

// In place of the glue's context in `ctx`, built from `key`: ours if we serve `aead`, else the
// glue's stays. False when ours could not be made.
bool replace_with_ours(ngtcp2_crypto_aead_ctx& ctx, const ngtcp2_crypto_aead& aead, const std::uint8_t* key) {
  if (!served(aead)) return true;
  auto ours = make_packet_aead(aead, key);
  if (ours.native_handle == nullptr) return false;
  ngtcp2_crypto_aead_ctx_free(&ctx);
  ctx = ours;
  return true;
}

}  // namespace

ngtcp2_crypto_aead_ctx make_packet_aead(const ngtcp2_crypto_aead& aead, const std::uint8_t* key) {
  if (!served(aead)) return {};
  auto* made = new (std::nothrow) PacketKey;
  if (made == nullptr) return {};
  keys_made.fetch_add(1, std::memory_order_relaxed);
  IMB_MGR* const code = library();
  if (reinterpret_cast<std::intptr_t>(aead.native_handle) == GNUTLS_CIPHER_AES_256_GCM) {
    IMB_AES256_GCM_PRE(code, key, &made->expanded);
    made->seal = code->gcm256_enc;
    made->open = code->gcm256_dec;
  } else {
    IMB_AES128_GCM_PRE(code, key, &made->expanded);
    made->seal = code->gcm128_enc;
    made->open = code->gcm128_dec;
  }
  return {reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(made) | OURS)};
}

int encrypt_packet(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const std::uint8_t* plaintext, std::size_t plaintext_len, const std::uint8_t* nonce,
                   std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) {
  if (!is_ours(aead_ctx)) {
    return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintext_len, nonce, nonce_len, aad, aad_len);
  }
  if (nonce_len != NONCE_LENGTH) return NGTCP2_ERR_CALLBACK_FAILURE;
  const PacketKey& key = key_of(aead_ctx);
  gcm_context_data state;
  // The tag follows the ciphertext, as ngtcp2 lays out a packet.
  key.seal(&key.expanded, &state, dest, plaintext, plaintext_len, nonce, aad, aad_len, dest + plaintext_len,
           TAG_LENGTH);
  return 0;
}

int decrypt_packet(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
                   const std::uint8_t* ciphertext, std::size_t ciphertext_len, const std::uint8_t* nonce,
                   std::size_t nonce_len, const std::uint8_t* aad, std::size_t aad_len) {
  if (!is_ours(aead_ctx)) {
    return ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertext_len, nonce, nonce_len, aad, aad_len);
  }
  if (nonce_len != NONCE_LENGTH) return NGTCP2_ERR_CALLBACK_FAILURE;  // not the packet's fault
  if (ciphertext_len < TAG_LENGTH) return NGTCP2_ERR_DECRYPT;
  const PacketKey& key = key_of(aead_ctx);
  const std::size_t length = ciphertext_len - TAG_LENGTH;
  gcm_context_data state;
  std::array<std::uint8_t, TAG_LENGTH> tag;
  key.open(&key.expanded, &state, dest, ciphertext, length, nonce, aad, aad_len, tag.data(), tag.size());
  // ngtcp2 drops the packet on a mismatch and never passes on what was written to `dest`.
  if (!crypto::constant_time_equal(tag, ByteView(ciphertext + length, TAG_LENGTH))) return NGTCP2_ERR_DECRYPT;
  return 0;
}

int update_packet_keys(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret,
                       ngtcp2_crypto_aead_ctx* rx_aead_ctx, std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx,
                       std::uint8_t* tx_iv, const std::uint8_t* current_rx_secret,
                       const std::uint8_t* current_tx_secret, std::size_t secret_len, void*) {
  // The glue derives the next secrets, keys and IVs and makes its contexts; ours take their place.
  crypto::Secret<64> rx_key, tx_key;  // wiped on every way out
  if (ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key.mutable_view().data(), rx_iv,
                               tx_aead_ctx, tx_key.mutable_view().data(), tx_iv, current_rx_secret,
                               current_tx_secret, secret_len) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;  // the glue left no context behind
  }
  const ngtcp2_crypto_aead& aead = ngtcp2_conn_get_crypto_ctx(conn)->aead;
  if (!replace_with_ours(*rx_aead_ctx, aead, rx_key.data()) || !replace_with_ours(*tx_aead_ctx, aead, tx_key.data())) {
    delete_packet_aead(conn, rx_aead_ctx, nullptr);
    delete_packet_aead(conn, tx_aead_ctx, nullptr);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

void delete_packet_aead(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  if (aead_ctx->native_handle == nullptr) return;
  if (is_ours(aead_ctx)) {
    auto* key = const_cast<PacketKey*>(&key_of(aead_ctx));
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(key), sizeof(*key)));
    delete key;
  } else {
    ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
  }
  aead_ctx->native_handle = nullptr;  // the glue's free leaves its handle behind
}

bool should_move_keys(ngtcp2_conn* conn) { return served(ngtcp2_conn_get_crypto_ctx(conn)->aead); }

bool packet_protection_available() { return library() != nullptr; }

std::uint64_t packet_keys_made() { return keys_made.load(std::memory_order_relaxed); }

}  // namespace ostrel::p2p::detail
