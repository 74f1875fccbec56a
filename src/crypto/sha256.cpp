#include "crypto/sha256.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>
#include <utility>

#include "crypto/detail/library.hpp"

namespace ostrel::crypto {

namespace {

gnutls_hash_hd_t handle_of(void* handle) { return static_cast<gnutls_hash_hd_t>(handle); }

}  // namespace

Sha256Digest sha256(ByteView data) {
  Sha256Digest digest{};
  // Works on the stack for a built-in digest, so it cannot fail; a wrong digest must never
  // come out, so a failure stops the program.
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, detail::data_of(data), data.size(), digest.data()) < 0)
    std::abort();
  return digest;
}

Result<Sha256Hasher> Sha256Hasher::create() {
  gnutls_hash_hd_t handle = nullptr;
  int rc = gnutls_hash_init(&handle, GNUTLS_DIG_SHA256);
  if (rc < 0) return fail(Error(gnutls_strerror(rc), ErrorKind::System).with_cause("SHA-256"));
  return Sha256Hasher(handle);
}

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    if (handle_) gnutls_hash_deinit(handle_of(handle_), nullptr);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Sha256Hasher::~Sha256Hasher() {
  if (handle_) gnutls_hash_deinit(handle_of(handle_), nullptr);
}

Sha256Hasher& Sha256Hasher::update(ByteView data) {
  if (!data.empty()) gnutls_hash(handle_of(handle_), data.data(), data.size());
  return *this;
}

Sha256Digest Sha256Hasher::finalize() {
  Sha256Digest digest{};
  gnutls_hash_output(handle_of(handle_), digest.data());  // also resets the state
  return digest;
}

}  // namespace ostrel::crypto
