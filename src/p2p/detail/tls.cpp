/*
 * Turns an endpoint's Ed25519 key into a self-signed certificate and sets up GnuTLS sessions that
 * ngtcp2 drives. TlsIdentity::create builds the credentials once, and new_client_session and
 * new_server_session both go through new_session and then add their ALPN names. GnuTLS keeps a
 * pointer to the credentials rather than a copy, so the identity must outlive its sessions. A
 * session that is returned belongs to the caller, while one that fails during setup is freed here.
 * peer_key and negotiated_alpn read results back from a session.
 */
#include "p2p/detail/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <ctime>

#include "base/random.hpp"

namespace ostrel::p2p::detail {
namespace {

// TLS 1.3 only; AES-128-GCM first (ChaCha20 is several times slower in this GnuTLS); Ed25519
// signatures, since both sides sign with their endpoint key.
constexpr const char* PRIORITY =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

// The main message stays general; the failing step and GnuTLS's own text for the code go into the
// cause.
Error tls_error(const char* what, int rv) {
  return Error("Couldn't set up the secure connection.", ErrorKind::System)
      .with_cause(std::string(what) + ": " + gnutls_strerror(rv));
}

// Borrows the bytes without copying, so they must live until the GnuTLS call that takes the datum
// returns. The const_cast is there because gnutls_datum_t has only a non-const pointer.
gnutls_datum_t datum(const void* data, std::size_t size) {
  return {static_cast<unsigned char*>(const_cast<void*>(data)), static_cast<unsigned int>(size)};
}

// Settings both sides share: QUIC glue, priorities, credentials, the verify hook.
Result<gnutls_session_t> new_session(unsigned flags, const TlsIdentity& identity, void* conn_ref,
                                     gnutls_certificate_verify_function* verify) {
  gnutls_session_t session = nullptr;
  if (int rv = gnutls_init(&session, flags); rv != 0) return std::unexpected(tls_error("gnutls_init", rv));
  // From here on the session exists, so every failing step has to free it before giving the error.
  auto fail_with = [&](const char* what, int rv) {
    gnutls_deinit(session);
    return std::unexpected(tls_error(what, rv));
  };
  int rv = (flags & GNUTLS_SERVER) ? ngtcp2_crypto_gnutls_configure_server_session(session)
                                   : ngtcp2_crypto_gnutls_configure_client_session(session);
  // ngtcp2's helpers don't return a GnuTLS error code, so a general one stands in for
  // gnutls_strerror to describe.
  if (rv != 0) return fail_with("ngtcp2_crypto_gnutls_configure_session", GNUTLS_E_INTERNAL_ERROR);
  if (rv = gnutls_priority_set_direct(session, PRIORITY, nullptr); rv != 0) return fail_with("priority", rv);
  if (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rv != 0)
    return fail_with("credentials", rv);
  // ngtcp2's glue reads this pointer back in its callbacks as an ngtcp2_crypto_conn_ref, so what
  // it points to must stay valid as long as the session is used.
  gnutls_session_set_ptr(session, conn_ref);
  gnutls_session_set_verify_function(session, verify);
  return session;
}

}  // namespace

Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const crypto::SecretKey& seed, const PeerKey& public_key) {
  // Both start null so that cleanup, which runs on failure and on success, frees just what was
  // created by then.
  gnutls_x509_privkey_t key = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  auto identity = std::shared_ptr<TlsIdentity>(new TlsIdentity());
  auto cleanup = [&] {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  };
  auto failed = [&](const char* what, int rv) {
    cleanup();
    return std::unexpected(tls_error(what, rv));
  };

  int rv = gnutls_x509_privkey_init(&key);
  if (rv != 0) return failed("privkey_init", rv);
  // An Ed25519 public key is a single coordinate, so x carries it whole and the y argument stays
  // null; k is the private seed.
  auto x = datum(public_key.data(), public_key.size());
  auto k = datum(seed.data(), seed.size());
  if (rv = gnutls_x509_privkey_import_ecc_raw(key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv != 0)
    return failed("import key", rv);

  if (rv = gnutls_x509_crt_init(&crt); rv != 0) return failed("crt_init", rv);
  auto serial = base::random_array<16>();
  // The top bit of a DER integer is its sign. Clearing it turns a first byte of 0x9c into 0x1c,
  // for example.
  serial[0] &= 0x7f;  // a positive serial number
  const std::time_t now = std::time(nullptr);
  constexpr char NAME[] = "ostrel";
  // The chain stops at the first failure and rv keeps that code. Signing comes last because the
  // signature covers all fields set before it. The start time lies 86400 seconds back, so a peer
  // whose clock is up to a day behind still finds the certificate active.
  if ((rv = gnutls_x509_crt_set_version(crt, 3)) != 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial.data(), serial.size())) != 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, now - 24 * 3600)) != 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) != 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, NAME, sizeof(NAME) - 1)) != 0 ||
      (rv = gnutls_x509_crt_set_key(crt, key)) != 0 ||
      (rv = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0)) != 0)
    return failed("self-signed certificate", rv);

  if (rv = gnutls_certificate_allocate_credentials(&identity->credentials_); rv != 0)
    return failed("credentials", rv);
  // The credentials take their own copies of the certificate and key, which is why cleanup can
  // free both afterwards. Only a negative value is an error here. If this fails, the identity's
  // destructor frees the credentials.
  if (rv = gnutls_certificate_set_x509_key(identity->credentials_, &crt, 1, key); rv < 0)
    return failed("set key", rv);
  cleanup();
  return identity;
}

// Also runs for an identity that create gave up on, where credentials_ may still be null.
TlsIdentity::~TlsIdentity() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

Result<gnutls_session_t> new_client_session(const TlsIdentity& identity, const std::string& alpn, void* conn_ref,
                                            gnutls_certificate_verify_function* verify) {
  auto session = new_session(GNUTLS_CLIENT, identity, conn_ref, verify);
  if (!session) return session;
  auto protocol = datum(alpn.data(), alpn.size());
  // With the mandatory flag a handshake that finds no common protocol fails instead of going on
  // without one.
  if (int rv = gnutls_alpn_set_protocols(*session, &protocol, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    gnutls_deinit(*session);
    return std::unexpected(tls_error("alpn", rv));
  }
  return session;
}

Result<gnutls_session_t> new_server_session(const TlsIdentity& identity, const std::vector<std::string>& alpns,
                                            void* conn_ref, gnutls_certificate_verify_function* verify) {
  // With this flag GnuTLS doesn't send session tickets by itself after the handshake.
  auto session = new_session(GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET, identity, conn_ref, verify);
  if (!session) return session;
  std::vector<gnutls_datum_t> protocols;
  // These entries point into the strings of alpns, which therefore must not change before the call
  // below.
  for (const auto& alpn : alpns) protocols.push_back(datum(alpn.data(), alpn.size()));
  // Server precedence lets the order of alpns decide: with "a", "b" here and a client that offers
  // "b", "a", the result is "a".
  if (int rv = gnutls_alpn_set_protocols(*session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                         GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
      rv != 0) {
    gnutls_deinit(*session);
    return std::unexpected(tls_error("alpn", rv));
  }
  gnutls_certificate_server_set_request(*session, GNUTLS_CERT_REQUIRE);
  return session;
}

// Looks at the first certificate only, which is the peer's own. Any failure, or a key of another
// kind, gives nullopt.
std::optional<PeerKey> peer_key(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return std::nullopt;
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return std::nullopt;
  std::optional<PeerKey> key;
  // The peer may have sent a bare public key instead of an X.509 certificate; both are DER but
  // need different import calls.
  int rv = gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_RAWPK
               ? gnutls_pubkey_import(pub, &certs[0], GNUTLS_X509_FMT_DER)
               : gnutls_pubkey_import_x509_raw(pub, &certs[0], GNUTLS_X509_FMT_DER, 0);
  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  if (rv == 0 && gnutls_pubkey_get_pk_algorithm(pub, nullptr) == GNUTLS_PK_EDDSA_ED25519 &&
      gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, nullptr, 0) == 0) {
    // The size check keeps the copy within the 32 bytes of PeerKey.
    if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
      key.emplace();
      std::copy_n(x.data, 32, key->begin());
    }
    // The export allocated x.data, so it is freed whether or not the key was accepted.
    gnutls_free(x.data);
  }
  gnutls_pubkey_deinit(pub);
  return key;
}

std::string negotiated_alpn(gnutls_session_t session) {
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return {};
  // The datum points into the session's memory and has no terminator, so the name is copied out by
  // its length.
  return std::string(reinterpret_cast<const char*>(alpn.data), alpn.size);
}

}  // namespace ostrel::p2p::detail
