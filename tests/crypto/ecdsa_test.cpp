// ECDSA P-256 checked against signatures that openssl makes during the test.

#include "crypto/ecdsa.hpp"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/codecs.hpp"
#include "command.hpp"
#include "support/sandbox.hpp"

namespace ostrel::crypto {
namespace {

using base::hex_encode;
using base::hex_decode;

using testing::quoted;
using testing::read_file;
using testing::run_command;
using testing::write_file;

// The fixed form r || s of a DER signature, SEQUENCE { INTEGER r, INTEGER s }, as openssl writes
// it (short lengths only, which is all a P-256 signature needs).
Bytes fixed_form(ByteView der) {
  Bytes out;
  std::size_t at = 2;  // past the SEQUENCE tag and length
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(der[at], 0x02);
    std::size_t length = der[at + 1];
    ByteView value = der.subspan(at + 2, length);
    while (value.size() > 32 && value[0] == 0) value = value.subspan(1);
    out.insert(out.end(), 32 - value.size(), 0);
    out.insert(out.end(), value.begin(), value.end());
    at += 2 + length;
  }
  return out;
}

class EcdsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = run_command("openssl ecparam -name prime256v1 -genkey -noout -out " +
                           quoted(sandbox_ / "key.pem") + " 2>&1");
    ASSERT_EQ(key.status, 0) << key.output;
    auto pub = run_command("openssl ec -in " + quoted(sandbox_ / "key.pem") +
                           " -pubout -outform DER -out " + quoted(sandbox_ / "pub.der") + " 2>&1");
    ASSERT_EQ(pub.status, 0) << pub.output;
    // The uncompressed point is the last 65 bytes of the SubjectPublicKeyInfo.
    Bytes info = read_file(sandbox_ / "pub.der");
    ASSERT_GT(info.size(), P256_PUBLIC_POINT_SIZE);
    point_.assign(info.end() - P256_PUBLIC_POINT_SIZE, info.end());
    ASSERT_EQ(point_[0], 0x04);
  }

  Bytes openssl_sign(ByteView message) {
    write_file(sandbox_ / "message", message);
    auto result = run_command("openssl dgst -sha256 -sign " + quoted(sandbox_ / "key.pem") +
                              " -out " + quoted(sandbox_ / "sig.der") + " " +
                              quoted(sandbox_ / "message") + " 2>&1");
    EXPECT_EQ(result.status, 0) << result.output;
    return fixed_form(read_file(sandbox_ / "sig.der"));
  }

  ostrel::testing::Sandbox sandbox_;
  Bytes point_;
};

TEST_F(EcdsaTest, acceptsOpensslSignaturesAndRefusesAFlippedByte) {
  // Several signatures, so that both an r or s with its top bit set (a padded DER integer) and
  // one without turn up.
  for (int i = 0; i < 8; ++i) {
    Bytes message = to_bytes("release manifest " + std::to_string(i));
    if (i == 0) message.clear();
    Bytes signature = openssl_sign(message);
    SCOPED_TRACE("signature " + hex_encode(signature));
    EXPECT_TRUE(ecdsa_p256_verify(point_, message, signature));

    Bytes changed_message = message;
    changed_message.push_back('!');
    EXPECT_FALSE(ecdsa_p256_verify(point_, changed_message, signature));
    for (std::size_t at : {0, 31, 32, 63}) {
      Bytes changed = signature;
      changed[at] ^= 0x01;
      EXPECT_FALSE(ecdsa_p256_verify(point_, message, changed)) << "signature byte " << at;
    }
    Bytes other_point = point_;
    other_point[64] ^= 0x01;  // now off the curve
    EXPECT_FALSE(ecdsa_p256_verify(other_point, message, signature));
  }
}

TEST_F(EcdsaTest, refusesMalformedPointsAndSignatures) {
  Bytes message = to_bytes("payload");
  Bytes good = openssl_sign(message);
  ASSERT_TRUE(ecdsa_p256_verify(point_, message, good));

  Bytes compressed = point_;
  compressed[0] = 0x02;
  Bytes zeros_point(65, 0);
  zeros_point[0] = 0x04;
  const Bytes order = hex_decode(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551").value();
  Bytes r_is_order = order;  // r = n, out of range
  r_is_order.insert(r_is_order.end(), good.begin() + 32, good.end());
  Bytes s_is_order(good.begin(), good.begin() + 32);
  s_is_order.insert(s_is_order.end(), order.begin(), order.end());

  struct Case {
    ByteView point;
    ByteView signature;
    const char* why;
  };
  const Bytes zeros(64, 0);
  const Bytes ones(64, 0xff);
  const Case cases[] = {
      {ByteView(point_).first(64), good, "a point of 64 bytes"},
      {compressed, good, "a compressed-point prefix"},
      {zeros_point, good, "the point (0, 0), off the curve"},
      {{}, good, "no point"},
      {point_, ByteView(good).first(63), "a signature of 63 bytes"},
      {point_, {}, "no signature"},
      {point_, zeros, "r = s = 0"},
      {point_, ones, "r and s above the group order"},
      {point_, r_is_order, "r = n"},
      {point_, s_is_order, "s = n"},
  };
  for (const Case& c : cases) EXPECT_FALSE(ecdsa_p256_verify(c.point, message, c.signature)) << c.why;
}

TEST_F(EcdsaTest, refusesAMessageLongerThanFourGibibytes) {
  // The signed message followed by 4 GiB of zeros, in memory reserved but never touched.
  const Bytes message = to_bytes("payload");
  const Bytes signature = openssl_sign(message);
  const std::size_t size = (std::size_t{1} << 32) + message.size();
  void* place = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (place == MAP_FAILED) GTEST_SKIP() << "this machine can't reserve 4 GiB of address space";
  auto* bytes = static_cast<std::uint8_t*>(place);
  std::copy(message.begin(), message.end(), bytes);
  EXPECT_TRUE(ecdsa_p256_verify(point_, ByteView(bytes, message.size()), signature));
  EXPECT_FALSE(ecdsa_p256_verify(point_, ByteView(bytes, size), signature));
  ::munmap(place, size);
}

}  // namespace
}  // namespace ostrel::crypto
