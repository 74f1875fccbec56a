/*
 * Turns an invite token into a 16-byte code plus a sealed record, and back. Sealing hashes token
 * and expiry into the code, derives the cipher key from that code and encrypts the same bytes;
 * opening derives the key again, decrypts, and hashes the result to compare it with the code.
 * emoji_encode and emoji_decode carry the code to text and back through one table of 256
 * characters. Nothing is kept between calls except a sorted copy of that table, built on first
 * use.
 */
#include "invite/emoji.hpp"

#include <algorithm>
#include <utility>

#include "base/bytes.hpp"
#include "base/codecs.hpp"
#include "base/random.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"
#include "model/invites.hpp"

namespace ostrel::invite {

// The order is part of the format: moving an entry changes what codes already handed out decode
// to, and a repeated entry would make two bytes read back as one. Byte 0 is written as U+1F436 and
// byte 255 as U+1F686.
const std::array<char32_t, 256> EMOJI_ALPHABET = {
    // 0-15
    0x1F436, 0x1F431, 0x1F42D, 0x1F439, 0x1F430, 0x1F98A, 0x1F43B, 0x1F43C,
    0x1F428, 0x1F42F, 0x1F981, 0x1F42E, 0x1F437, 0x1F438, 0x1F435, 0x1F414,
    // 16-31
    0x1F427, 0x1F426, 0x1F424, 0x1F986, 0x1F989, 0x1F987, 0x1F43A, 0x1F417,
    0x1F434, 0x1F984, 0x1F41D, 0x1F41B, 0x1F98B, 0x1F40C, 0x1F41E, 0x1F41C,
    // 32-47
    0x1F997, 0x1F982, 0x1F422, 0x1F40D, 0x1F98E, 0x1F419, 0x1F991, 0x1F990,
    0x1F980, 0x1F421, 0x1F420, 0x1F41F, 0x1F42C, 0x1F433, 0x1F40B, 0x1F988,
    // 48-63
    0x1F40A, 0x1F405, 0x1F406, 0x1F993, 0x1F98D, 0x1F418, 0x1F98F, 0x1F42A,
    0x1F42B, 0x1F992, 0x1F403, 0x1F402, 0x1F404, 0x1F40E, 0x1F416, 0x1F40F,
    // 64-79
    0x1F411, 0x1F410, 0x1F98C, 0x1F415, 0x1F429, 0x1F408, 0x1F413, 0x1F983,
    0x1F407, 0x1F401, 0x1F400, 0x1F994, 0x1F43E, 0x1F409, 0x1F335, 0x1F384,
    // 80-95
    0x1F332, 0x1F333, 0x1F334, 0x1F331, 0x1F33F, 0x1F340, 0x1F38D, 0x1F38B,
    0x1F343, 0x1F342, 0x1F341, 0x1F344, 0x1F330, 0x1F33E, 0x1F490, 0x1F337,
    // 96-111
    0x1F339, 0x1F33A, 0x1F338, 0x1F33C, 0x1F33B, 0x1F31E, 0x1F31D, 0x1F31B,
    0x1F30D, 0x1F319, 0x2B50, 0x1F31F, 0x2728, 0x26A1, 0x1F525, 0x1F308,
    // 112-127
    0x26C4, 0x1F4A7, 0x1F30A, 0x1F34F, 0x1F34E, 0x1F350, 0x1F34A, 0x1F34B,
    0x1F34C, 0x1F349, 0x1F347, 0x1F353, 0x1F348, 0x1F352, 0x1F351, 0x1F34D,
    // 128-143
    0x1F95D, 0x1F345, 0x1F951, 0x1F966, 0x1F952, 0x1F33D, 0x1F955, 0x1F954,
    0x1F360, 0x1F950, 0x1F35E, 0x1F9C0, 0x1F373, 0x1F95E, 0x1F953, 0x1F357,
    // 144-159
    0x1F356, 0x1F32D, 0x1F354, 0x1F35F, 0x1F355, 0x1F32E, 0x1F32F, 0x1F959,
    0x1F35D, 0x1F35C, 0x1F372, 0x1F35B, 0x1F363, 0x1F371, 0x1F95F, 0x1F364,
    // 160-175
    0x1F359, 0x1F35A, 0x1F361, 0x1F367, 0x1F368, 0x1F366, 0x1F370, 0x1F382,
    0x1F36E, 0x1F36D, 0x1F36C, 0x1F36B, 0x1F37F, 0x1F369, 0x1F36A, 0x1F95C,
    // 176-191
    0x1F36F, 0x1F95B, 0x2615, 0x1F375, 0x1F379, 0x1F374, 0x1F944, 0x26BD,
    0x1F3C0, 0x1F3C8, 0x26BE, 0x1F3BE, 0x1F3D0, 0x1F3B1, 0x1F3D3, 0x1F3F8,
    // 192-207
    0x1F945, 0x1F3D2, 0x1F3CF, 0x26F3, 0x1F3A3, 0x1F3BF, 0x1F6F7, 0x1F3AF,
    0x1F3C6, 0x1F3C5, 0x1F3A8, 0x1F3AC, 0x1F3A4, 0x1F3A7, 0x1F3BC, 0x1F3B9,
    // 208-223
    0x1F941, 0x1F3B7, 0x1F3BA, 0x1F3B8, 0x1F3BB, 0x1F3B2, 0x1F3B3, 0x1F3AE,
    0x1F697, 0x1F695, 0x1F68C, 0x1F68E, 0x1F693, 0x1F691, 0x1F692, 0x1F69A,
    // 224-239
    0x1F69C, 0x1F6B2, 0x1F6F4, 0x1F682, 0x1F681, 0x1F680, 0x1F6F8, 0x26F5,
    0x1F6A4, 0x1F6A2, 0x2693, 0x1F6A6, 0x1F4AB, 0x1F687, 0x1F49C, 0x1F499,
    // 240-255
    0x1F49A, 0x1F9E1, 0x1F49B, 0x1F310, 0x1F995, 0x1F996, 0x1F985, 0x1F423,
    0x1F4B0, 0x1F9E3, 0x1F30B, 0x1F5FB, 0x1F425, 0x1F49D, 0x1F3B5, 0x1F686,
};

namespace {

constexpr std::size_t TOKEN_HEAD = 48;  // endpoint id and secret
constexpr std::size_t LONGEST_WHOLE_TOKEN = TOKEN_HEAD + MAX_NAME_IN_SEALED_INVITE;
constexpr std::size_t EXPIRY_SIZE = 8;

std::unexpected<Error> paste_full_code() { return fail(std::string(PASTE_FULL_CODE)); }

// The alphabet sorted by code point, with each entry's index, for decoding.
const std::array<std::pair<char32_t, std::uint8_t>, 256>& by_code_point() {
  static const auto table = [] {
    std::array<std::pair<char32_t, std::uint8_t>, 256> t;
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = {EMOJI_ALPHABET[i], static_cast<std::uint8_t>(i)};
    std::ranges::sort(t);
    return t;
  }();
  return table;
}

// Variation selectors (U+FE0E, U+FE0F) may follow a character such as U+2615 in copied text, and
// U+200B is not White_Space, so the three are named here.
bool skippable(char32_t c) { return base::is_white_space(c) || c == 0xFE0E || c == 0xFE0F || c == 0x200B; }

// The expiry is part of the hashed bytes, so the same token with another expiry gets another code.
EmojiCode code_of(ByteView plaintext) {
  EmojiCode code;
  crypto::blake3_derive_key(CONTENT_CONTEXT, plaintext, code);
  return code;
}

// The code alone gives the key, so the 16 emoji are enough to open the record. The context differs
// from the one in code_of, which keeps the two derivations apart.
crypto::SecretKey key_of(const EmojiCode& code) { return crypto::blake3_derive_key32(ENCRYPTION_CONTEXT, code); }

}  // namespace

std::string emoji_encode(const EmojiCode& code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out += base::encode_utf8(EMOJI_ALPHABET[code[i]]);
  }
  return out;
}

Result<EmojiCode> emoji_decode(std::string_view text) {
  if (text.size() > model::MAX_PASTED_INVITE) return paste_full_code();
  auto scalars = base::decode_utf8(text);
  if (!scalars) return paste_full_code();
  const auto& table = by_code_point();
  EmojiCode code{};
  std::size_t count = 0;
  for (char32_t c : *scalars) {
    if (skippable(c)) continue;
    auto found = std::ranges::lower_bound(table, c, {}, &std::pair<char32_t, std::uint8_t>::first);
    // The count is tested before the write, so a 17th alphabet emoji fails here and never lands
    // past the end of the array; fewer than 16 fail after the loop.
    if (found == table.end() || found->first != c || count == code.size()) return paste_full_code();
    code[count++] = found->second;
  }
  if (count != code.size()) return paste_full_code();
  return code;
}

Result<SealedInvite> seal_emoji_invite(ByteView token, std::uint64_t expiry) {
  // The shortest token, 49 bytes, gives 49 + 8 plaintext bytes and a record of 12 + 57 + 16 = 85
  // bytes, exactly the minimum open_emoji_invite accepts.
  if (token.size() < model::MIN_INVITE_TOKEN) return paste_full_code();
  // The token's head, and as much of the name as fits.
  std::size_t kept = token.size();
  if (token.size() > LONGEST_WHOLE_TOKEN) {
    const std::string_view name = as_text(token.subspan(TOKEN_HEAD));
    if (!base::is_valid_utf8(name)) return fail(std::string(CANNOT_CREATE_CODE));
    // A name of 94 ASCII bytes and one 4-byte emoji has 98 bytes; the emoji would cross byte 96,
    // so 94 bytes stay and kept is 142.
    kept = TOKEN_HEAD + base::cut_at_char_boundary(name, MAX_NAME_IN_SEALED_INVITE).size();
  }
  // Room for the expiry from the start, so that the buffer wiped at the end is the only copy.
  Bytes plaintext;
  plaintext.reserve(kept + sizeof expiry);
  plaintext.assign(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(kept));
  append_big_endian(plaintext, expiry);

  SealedInvite sealed;
  sealed.code = code_of(plaintext);
  const auto key = key_of(sealed.code);
  // The same token and expiry give the same key, so each sealing needs a fresh nonce.
  const auto nonce = base::random_array<crypto::AEAD_NONCE_SIZE>();
  Bytes record(nonce.begin(), nonce.end());
  const Bytes ciphertext = crypto::aead_seal(key.view(), nonce, plaintext, as_bytes(INVITE_LABEL));
  record.insert(record.end(), ciphertext.begin(), ciphertext.end());
  sealed.record = base::base64url_encode(record);
  crypto::wipe(plaintext);
  return sealed;
}

Result<std::string> open_emoji_invite(const EmojiCode& code, std::string_view record) {
  auto bytes = base::base64url_decode(record);
  // Checked before splitting: with 85 bytes or more the nonce can be taken, and the plaintext has
  // at least 57 bytes, enough for a 49-byte token and the expiry.
  if (!bytes || bytes->size() < MIN_SEALED_RECORD) return paste_full_code();
  const ByteView all(*bytes);
  const auto key = key_of(code);
  auto plaintext = crypto::aead_open(key.view(), all.first<crypto::AEAD_NONCE_SIZE>(),
                                     all.subspan(crypto::AEAD_NONCE_SIZE), as_bytes(INVITE_LABEL));
  if (!plaintext) return paste_full_code();
  // A valid tag shows only that the sealer knew the code, since the key comes from it. Hashing the
  // plaintext again ties the contents to the code, so anything else sealed under the same key is
  // refused.
  if (code_of(*plaintext) != code) return paste_full_code();
  const std::uint64_t expiry = from_big_endian(ByteView(*plaintext).last(EXPIRY_SIZE));
  // An expiry of 1000 still opens at 999 and fails at 1000.
  if (base::unix_now() >= expiry) return fail(std::string(INVITE_EXPIRED));
  const ByteView token = ByteView(*plaintext).first(plaintext->size() - EXPIRY_SIZE);
  return std::string(model::INVITE_PREFIX) + base::base64url_encode(token);
}

}  // namespace ostrel::invite
