#include "crypto/hmac.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

#include "crypto/detail/library.hpp"
#include "crypto/secure.hpp"

namespace ostrel::crypto {

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest tag{};
  // As with sha256(): cannot fail for a built-in MAC, and a wrong tag must never come out.
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, detail::data_of(key), key.size(),
                       detail::data_of(data), data.size(), tag.data()) < 0)
    std::abort();
  return tag;
}

bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag) {
  return constant_time_equal(hmac_sha256(key, data), tag);
}

}  // namespace ostrel::crypto
