#include "crypto/ecdsa.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <cstdint>
#include <limits>

#include "crypto/detail/library.hpp"

namespace ostrel::crypto {

namespace {

constexpr std::size_t P256_FIELD_SIZE = 32;

// Appends one DER INTEGER holding the unsigned big-endian number `value`: leading zeros
// dropped, one zero byte put back in front when the top bit is set, so the number stays
// positive.
void append_der_integer(Bytes& der, ByteView value) {
  std::size_t skip = 0;
  while (skip + 1 < value.size() && value[skip] == 0) ++skip;
  value = value.subspan(skip);
  bool pad = (value[0] & 0x80) != 0;
  der.push_back(0x02);
  der.push_back(static_cast<std::uint8_t>(value.size() + (pad ? 1 : 0)));
  if (pad) der.push_back(0x00);
  der.insert(der.end(), value.begin(), value.end());
}

// The DER form GnuTLS reads, SEQUENCE { INTEGER r, INTEGER s }, of a fixed-form signature. Both
// integers are at most 33 bytes, so every length fits in one byte.
Bytes der_signature(ByteView fixed) {
  Bytes body;
  append_der_integer(body, fixed.first(P256_FIELD_SIZE));
  append_der_integer(body, fixed.subspan(P256_FIELD_SIZE));
  Bytes der{0x30, static_cast<std::uint8_t>(body.size())};
  der.insert(der.end(), body.begin(), body.end());
  return der;
}

gnutls_datum_t datum(ByteView bytes) {
  return {const_cast<unsigned char*>(detail::data_of(bytes)),
          static_cast<unsigned int>(bytes.size())};
}

class PublicKeyHandle {
 public:
  PublicKeyHandle() { ok_ = gnutls_pubkey_init(&key_) >= 0; }
  ~PublicKeyHandle() {
    if (ok_) gnutls_pubkey_deinit(key_);
  }
  PublicKeyHandle(const PublicKeyHandle&) = delete;
  PublicKeyHandle& operator=(const PublicKeyHandle&) = delete;
  bool ok() const { return ok_; }
  gnutls_pubkey_t get() const { return key_; }

 private:
  gnutls_pubkey_t key_ = nullptr;
  bool ok_ = false;
};

}  // namespace

bool ecdsa_p256_verify(ByteView public_point, ByteView message, ByteView signature) {
  if (public_point.size() != P256_PUBLIC_POINT_SIZE || public_point[0] != 0x04) return false;
  if (signature.size() != P256_SIGNATURE_SIZE) return false;
  // GnuTLS takes a length of 32 bits; a longer message would be checked as its first bytes only.
  if (message.size() > std::numeric_limits<unsigned int>::max()) return false;

  PublicKeyHandle key;
  if (!key.ok()) return false;
  gnutls_datum_t x = datum(public_point.subspan(1, P256_FIELD_SIZE));
  gnutls_datum_t y = datum(public_point.subspan(1 + P256_FIELD_SIZE));
  if (gnutls_pubkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_SECP256R1, &x, &y) < 0) return false;

  // GnuTLS checks that the point lies on the curve and that r and s are in range here.
  Bytes der = der_signature(signature);
  gnutls_datum_t data = datum(message);
  gnutls_datum_t sig = datum(der);
  return gnutls_pubkey_verify_data2(key.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data, &sig) >= 0;
}

}  // namespace ostrel::crypto
