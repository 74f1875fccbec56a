/*
 * Keeps the C library's BLAKE3 hasher inside the raw bytes of storage_, so the header needs no
 * library type. The constructor and the two factories differ only in how they start that state;
 * update, finalize and reset then work alike in all modes. The free functions chain start, input
 * and output over a temporary hasher, which wipes itself at the end.
 */
#include "crypto/blake3.hpp"

#include <blake3.h>
#include <sodium.h>

#include <new>

namespace ostrel::crypto {

// A library whose hasher outgrows storage_ or its alignment stops the build here instead of
// overrunning the bytes.
static_assert(sizeof(blake3_hasher) <= sizeof(std::array<std::byte, 1920>));
static_assert(alignof(blake3_hasher) <= 8);
static_assert(BLAKE3_KEY_LEN == BLAKE3_KEY_SIZE && BLAKE3_OUT_LEN == BLAKE3_DIGEST_SIZE);

namespace {

blake3_hasher* as_hasher(void* state) { return static_cast<blake3_hasher*>(state); }
const blake3_hasher* as_hasher(const void* state) {
  return static_cast<const blake3_hasher*>(state);
}

}  // namespace

void* Blake3Hasher::state() { return storage_.data(); }
const void* Blake3Hasher::state() const { return storage_.data(); }

Blake3Hasher::Blake3Hasher() {
  // Placement new begins the hasher's lifetime in storage_ without allocating; the init call then
  // fills it.
  blake3_hasher_init(::new (state()) blake3_hasher);
}

Blake3Hasher Blake3Hasher::new_keyed(Blake3Key key) {
  // This constructor leaves the bytes unset, so nothing may use the hasher before the init call
  // below.
  Blake3Hasher hasher{Uninitialised{}};
  blake3_hasher_init_keyed(::new (hasher.state()) blake3_hasher, key.data());
  return hasher;
}

Blake3Hasher Blake3Hasher::new_derive_key(std::string_view context) {
  Blake3Hasher hasher{Uninitialised{}};
  blake3_hasher_init_derive_key_raw(::new (hasher.state()) blake3_hasher, context.data(),
                                    context.size());
  return hasher;
}

// A plain memset on a dying object may be optimised away; sodium_memzero is not.
Blake3Hasher::~Blake3Hasher() { sodium_memzero(storage_.data(), storage_.size()); }

Blake3Hasher& Blake3Hasher::update(ByteView data) {
  // An empty view may hold a null pointer, which is kept from the C library.
  if (!data.empty()) blake3_hasher_update(as_hasher(state()), data.data(), data.size());
  return *this;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  if (!out.empty()) blake3_hasher_finalize(as_hasher(state()), out.data(), out.size());
}

Blake3Digest Blake3Hasher::finalize32() const {
  Blake3Digest digest{};
  finalize(digest);
  return digest;
}

void Blake3Hasher::reset() { blake3_hasher_reset(as_hasher(state())); }

Blake3Digest blake3_hash(ByteView data) { return Blake3Hasher().update(data).finalize32(); }

Blake3Digest blake3_keyed_hash(Blake3Key key, ByteView data) {
  return Blake3Hasher::new_keyed(key).update(data).finalize32();
}

void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out) {
  Blake3Hasher::new_derive_key(context).update(material).finalize(out);
}

Bytes blake3_derive_key(std::string_view context, ByteView material, std::size_t out_len) {
  Bytes out(out_len);
  blake3_derive_key(context, material, out);
  return out;
}

SecretKey blake3_derive_key32(std::string_view context, ByteView material) {
  SecretKey key;
  // Derives straight into the key's own memory, so no intermediate buffer holds the secret.
  blake3_derive_key(context, material, key.mutable_view());
  return key;
}

}  // namespace ostrel::crypto
