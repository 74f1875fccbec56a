/*
 * Checks the emoji form of an invite from the bottom up: the 256-entry alphabet, the text form of
 * a 16-byte code, and the sealing of a token under such a code. Sealing takes a token and an
 * expiry and gives a code and a record; opening needs both and returns the invite link. The code
 * depends on the token and the expiry, so it serves both to derive the key and to check the opened
 * content. The sealing tests run on an overridden clock, since opening compares the expiry with
 * the current time. An expired invite has its own message, while the other refusals tested here
 * share one.
 */
#include "invite/emoji.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/clock.hpp"
#include "base/codecs.hpp"
#include "base/text.hpp"
#include "crypto/aead.hpp"
#include "crypto/blake3.hpp"

namespace ostrel::invite {
namespace {

// The result's length varies: entry 0 (U+1F436) takes 4 bytes in UTF-8 and entry 106 (U+2B50)
// takes 3. Callers that cut text must therefore measure it.
std::string emoji(std::size_t index) { return base::encode_utf8(EMOJI_ALPHABET[index]); }

// 16 alphabet entries for the code 0, 1, ..., 15 plus `offset`.
std::string plain_code(std::size_t offset = 0, std::string_view between = "") {
  std::string text;
  for (std::size_t i = 0; i < 16; ++i) {
    // `between` goes between entries only, 15 times in all. A test that wants something before or
    // after the code adds it itself.
    if (i > 0) text += between;
    text += emoji(offset + i);
  }
  return text;
}

// `offset` may be at most 240, which gives the bytes 240 to 255. Beyond that the cast would wrap
// round to 0.
EmojiCode counting_code(std::size_t offset = 0) {
  EmojiCode code;
  for (std::size_t i = 0; i < 16; ++i) code[i] = static_cast<std::uint8_t>(offset + i);
  return code;
}

// A token: endpoint id (32 bytes of 1), secret (16 bytes of 2), `name`.
Bytes token_with(std::string_view name) {
  Bytes token(32, 1);
  token.insert(token.end(), 16, 2);
  token.insert(token.end(), name.begin(), name.end());
  return token;
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(EmojiAlphabetTest, holds256DistinctSingleCodePoints) {
  // The set drops duplicates, so a size of 256 proves that no two byte values share an emoji. The
  // characters ruled out below are ones the decoder skips or refuses, and an entry equal to one
  // could not be read back.
  std::set<char32_t> seen(EMOJI_ALPHABET.begin(), EMOJI_ALPHABET.end());
  EXPECT_EQ(seen.size(), 256u);
  for (char32_t c : EMOJI_ALPHABET) {
    EXPECT_NE(c, 0xFE0Fu);
    EXPECT_NE(c, 0x200Du);
    EXPECT_FALSE(base::is_white_space(c));
  }
  // These entries pin the order as well as the content. Reordering the alphabet would make a code
  // that is already written down decode to other bytes.
  EXPECT_EQ(EMOJI_ALPHABET[0], 0x1F436u);
  EXPECT_EQ(EMOJI_ALPHABET[106], 0x2B50u);
  EXPECT_EQ(EMOJI_ALPHABET[178], 0x2615u);
  EXPECT_EQ(EMOJI_ALPHABET[255], 0x1F686u);
}

TEST(EmojiCodeTest, encodesInFourGroupsOfFour) {
  const std::string dog = emoji(0);
  const std::string group = repeat(dog, 4);
  EXPECT_EQ(emoji_encode(EmojiCode{}), group + " " + group + " " + group + " " + group);
  // Every byte value reads back as itself.
  for (std::size_t offset = 0; offset < 256; offset += 16) {
    const EmojiCode code = counting_code(offset);
    auto decoded = emoji_decode(emoji_encode(code));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, code);
  }
}

TEST(EmojiCodeTest, decodingSkipsSpacingAndPresentationMarks) {
  const EmojiCode code = counting_code(100);  // includes U+2B50, U+2728 and U+26A1
  struct Case {
    const char* what;
    std::string text;
  };
  const Case cases[] = {
      {"no spaces", plain_code(100)},
      {"groups", emoji_encode(code)},
      {"several lines", plain_code(100, "\r\n")},
      {"U+FE0F after some", plain_code(100, "\uFE0F")},
      {"U+FE0E", plain_code(100, "\uFE0E")},
      {"zero-width spaces", plain_code(100, "\u200B")},
      {"tabs, no-break and ideographic spaces", "\t" + plain_code(100, "\u00A0\u3000") + " \n"},
  };
  for (const auto& c : cases) {
    auto decoded = emoji_decode(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.what;
    EXPECT_EQ(*decoded, code) << c.what;
  }
}

TEST(EmojiCodeTest, decodingRefusesAnythingElse) {
  // The last emoji is cut off by its own byte length, so the text ends on a whole character and
  // fails for its count alone.
  const std::string fifteen = plain_code().substr(0, plain_code().size() - emoji(15).size());
  struct Case {
    const char* what;
    std::string text;
  };
  // `fifteen` plus a letter has 16 characters, and the letter before a full code leaves 16 valid
  // emoji, so neither a plain count nor skipping unknown characters would give the right answer.
  // The spaces in the last row would be skipped if the text were one byte shorter, so there the
  // length is the sole reason to refuse.
  const Case cases[] = {
      {"15 emoji", fifteen},
      {"17 emoji", plain_code() + emoji(0)},
      {"a letter", fifteen + "a"},
      {"a letter among them", "a" + plain_code()},
      {"a comma", emoji(0) + "," + plain_code().substr(emoji(0).size())},
      {"an emoji outside the alphabet", fifteen + "\U0001F600"},
      {"a joiner", plain_code(0, "\u200D")},
      {"empty", ""},
      {"not UTF-8", fifteen + "\xF0\x9F"},
      {"over 512 bytes", plain_code() + std::string(513 - plain_code().size(), ' ')},
  };
  for (const auto& c : cases) {
    auto decoded = emoji_decode(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    EXPECT_EQ(decoded.error().message, PASTE_FULL_CODE) << c.what;
  }
  // Exactly 512 bytes is still read.
  EXPECT_TRUE(emoji_decode(plain_code() + std::string(512 - plain_code().size(), ' ')).has_value());
}

class SealedInviteTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t NOW = 1'766'000'000;
  base::ScopedClockOverride clock{NOW};
};

TEST_F(SealedInviteTest, opensToTheInviteLinkUntilItsExpiry) {
  const Bytes token = token_with("Alice");
  const std::uint64_t expiry = NOW + 604'800;
  auto sealed = seal_emoji_invite(token, expiry);
  ASSERT_TRUE(sealed.has_value());
  // The link carries the token alone. The expiry is sealed in the record and does not appear in
  // the link.
  const std::string link = "ostrel://add/" + base::base64url_encode(token);

  // Expiry E: opens at E-1, refused at E and after.
  struct Case {
    std::uint64_t now;
    bool opens;
  };
  for (const Case c : {Case{NOW, true}, Case{expiry - 1, true}, Case{expiry, false}, Case{expiry + 1, false}}) {
    clock.set_unix(c.now);
    auto opened = open_emoji_invite(sealed->code, sealed->record);
    if (c.opens) {
      ASSERT_TRUE(opened.has_value()) << c.now;
      EXPECT_EQ(*opened, link);
    } else {
      ASSERT_FALSE(opened.has_value()) << c.now;
      EXPECT_EQ(opened.error().message, INVITE_EXPIRED);
    }
  }
}

TEST_F(SealedInviteTest, theSameInviteGivesTheSameCodeAndAnotherRecord) {
  const Bytes token = token_with("Alice");
  auto first = seal_emoji_invite(token, NOW + 10);
  auto second = seal_emoji_invite(token, NOW + 10);
  // Equal token and expiry give an equal code, but each sealing yields a different record. Moving
  // the expiry by one second is enough to change the code.
  EXPECT_EQ(first->code, second->code);
  EXPECT_NE(first->record, second->record);
  EXPECT_NE(seal_emoji_invite(token, NOW + 11)->code, first->code);
}

TEST_F(SealedInviteTest, anyChangedCharacterOfTheRecordIsRefused) {
  auto sealed = seal_emoji_invite(token_with("Bob"), NOW + 100);
  ASSERT_TRUE(sealed.has_value());
  for (std::size_t i = 0; i < sealed->record.size(); ++i) {
    std::string changed = sealed->record;
    // The replacement differs from what was there, even where that was 'A'. The record here is 12
    // + 51 + 8 + 16 = 87 bytes, a multiple of 3, so its base64 text has no unused bits and a
    // change at any position alters the bytes.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    auto opened = open_emoji_invite(sealed->code, changed);
    ASSERT_FALSE(opened.has_value()) << i;
    EXPECT_EQ(opened.error().message, PASTE_FULL_CODE) << i;
  }
}

TEST_F(SealedInviteTest, aRecordMustBeWellFormedAndMadeForItsCode) {
  auto sealed = seal_emoji_invite(token_with("Bob"), NOW + 100);
  EmojiCode other = sealed->code;
  other[0] ^= 1;
  // A record that opens under the code's key but holds other content fails the hash check.
  Bytes foreign = token_with("Mallory");
  // These eight bytes stand where the expiry goes. With all bits set it lies far in the future in
  // either byte order, so expiry cannot be what refuses the record.
  for (int i = 0; i < 8; ++i) foreign.push_back(0xFF);
  const auto key = crypto::blake3_derive_key32(ENCRYPTION_CONTEXT, sealed->code);
  const std::array<std::uint8_t, 12> nonce{};
  // A record is the nonce followed by the ciphertext with its tag. The forged one follows that
  // layout and uses the right key and label, so it decrypts.
  Bytes made(nonce.begin(), nonce.end());
  const Bytes sealed_foreign = crypto::aead_seal(key.view(), nonce, foreign, as_bytes(INVITE_LABEL));
  made.insert(made.end(), sealed_foreign.begin(), sealed_foreign.end());
  ASSERT_EQ(made.size(), 12 + 55 + 8 + 16u);  // long enough: only the hash can refuse it

  struct Case {
    const char* what;
    EmojiCode code;
    std::string record;
  };
  // The smallest record holds a one-byte name: 12 + 49 + 8 + 16 = 85 bytes. The row of 84 bytes is
  // one short of that.
  const Case cases[] = {
      {"another code", other, sealed->record},
      {"other content under the code's key", sealed->code, base::base64url_encode(made)},
      {"not base64", sealed->code, sealed->record + "!"},
      {"padded", sealed->code, sealed->record + "="},
      {"84 bytes", sealed->code, base::base64url_encode(Bytes(84, 0))},
      {"empty", sealed->code, ""},
  };
  for (const auto& c : cases) {
    auto opened = open_emoji_invite(c.code, c.record);
    ASSERT_FALSE(opened.has_value()) << c.what;
    EXPECT_EQ(opened.error().message, PASTE_FULL_CODE) << c.what;
  }
}

TEST_F(SealedInviteTest, longNamesAreCutAtACharacterBoundary) {
  const std::string four = "\U0001F600";  // 4 bytes
  const std::string three = "\u20AC";     // 3 bytes
  struct Case {
    const char* what;
    std::string name;
    std::string kept;
  };
  // A name keeps at most 96 bytes: 24 × 4 and 32 × 3 fit exactly. With the leading "a", 23
  // four-byte characters make 93 bytes and a 24th would make 97, so it is dropped whole.
  const Case cases[] = {
      {"32 four-byte characters: 24 kept", repeat(four, 32), repeat(four, 24)},
      {"32 three-byte characters: whole", repeat(three, 32), repeat(three, 32)},
      {"1 + 32 four-byte characters: 93 bytes", "a" + repeat(four, 32), "a" + repeat(four, 23)},
      {"a one-character name", "A", "A"},
  };
  for (const auto& c : cases) {
    auto sealed = seal_emoji_invite(token_with(c.name), NOW + 5);
    ASSERT_TRUE(sealed.has_value()) << c.what;
    EXPECT_EQ(*open_emoji_invite(sealed->code, sealed->record),
              "ostrel://add/" + base::base64url_encode(token_with(c.kept)))
        << c.what;
  }
  // The record text stays within 114 to 240 characters.
  EXPECT_EQ(seal_emoji_invite(token_with("A"), NOW + 5)->record.size(), 114u);
  // The cut name gives 12 + 48 + 96 + 8 + 16 = 180 bytes, which is 240 base64 characters. The
  // one-letter name gives 85 bytes, which is 114 without padding.
  EXPECT_EQ(seal_emoji_invite(token_with(repeat(four, 32)), NOW + 5)->record.size(), 240u);
}

TEST_F(SealedInviteTest, aShortTokenIsRefused) {
  // 48 bytes are an id and a secret with no name after them. At least one byte of name is
  // required.
  auto sealed = seal_emoji_invite(Bytes(48, 1), NOW + 5);
  ASSERT_FALSE(sealed.has_value());
  EXPECT_EQ(sealed.error().message, PASTE_FULL_CODE);
}

}  // namespace
}  // namespace ostrel::invite
