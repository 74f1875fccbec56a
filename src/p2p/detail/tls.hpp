#pragma once
// Internal: the GnuTLS side of the QUIC layer. The endpoint's Ed25519 key as a self-signed
// certificate, client and server sessions for ngtcp2, and reading the peer's key.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crypto/secure.hpp"

namespace ostrel::p2p::detail {

using PeerKey = std::array<std::uint8_t, 32>;

// The certificate and key, shared by every session of one endpoint.
class TlsIdentity {
 public:
  static Result<std::shared_ptr<TlsIdentity>> create(const crypto::SecretKey& seed, const PeerKey& public_key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return credentials_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// A session configured for QUIC (ngtcp2's GnuTLS glue), TLS 1.3 only, AES-128-GCM first, our
// certificate presented, `verify` called with the peer's certificate (a non-zero return fails
// the handshake). The server requires a client certificate. `conn_ref` is the session pointer.
// The client offers one protocol; the server accepts `alpns` in its own order of preference.
Result<gnutls_session_t> new_client_session(const TlsIdentity& identity, const std::string& alpn, void* conn_ref,
                                            gnutls_certificate_verify_function* verify);
Result<gnutls_session_t> new_server_session(const TlsIdentity& identity, const std::vector<std::string>& alpns,
                                            void* conn_ref, gnutls_certificate_verify_function* verify);

// The Ed25519 key of the peer's certificate (or raw public key), if it sent one of that kind.
std::optional<PeerKey> peer_key(gnutls_session_t session);
// The protocol negotiated by ALPN; empty before or without one.
std::string negotiated_alpn(gnutls_session_t session);

}  // namespace ostrel::p2p::detail
