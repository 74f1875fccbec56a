#pragma once
// Emoji invite codes: the short form of an invite. The 16-byte code is a hash of the invite and
// the key to a small sealed record of it, which the inviter publishes (record_client.hpp); a
// holder of the code fetches the record, opens it and checks it against the code.
//
// Text form: one emoji of EMOJI_ALPHABET per byte, in four groups of four separated by single
// spaces. Sealed record: nonce (12 bytes), ciphertext, tag (16 bytes), in URL-safe base64; the
// plaintext is the token's endpoint id and secret, the inviter's name (at most 96 bytes) and the
// expiry (Unix seconds, u64 big-endian). All functions are pure and thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::invite {

inline constexpr std::size_t EMOJI_CODE_SIZE = 16;
using EmojiCode = std::array<std::uint8_t, EMOJI_CODE_SIZE>;

// 256 emoji, each a single code point; index = byte value.
extern const std::array<char32_t, 256> EMOJI_ALPHABET;

inline constexpr std::size_t MAX_NAME_IN_SEALED_INVITE = 96;  // bytes
inline constexpr std::size_t MIN_SEALED_RECORD = 12 + 57 + 16;  // bytes before base64

// BLAKE3 key-derivation contexts and the associated data of the cipher. Every installation that
// exchanges codes must use the same strings.
inline constexpr std::string_view CONTENT_CONTEXT = "ostrel.app 2026 emoji invite code 1";
inline constexpr std::string_view ENCRYPTION_CONTEXT = "ostrel.app 2026 emoji invite sealing 1";
inline constexpr std::string_view INVITE_LABEL = "ostrel emoji invite";
static_assert(CONTENT_CONTEXT.size() == 35 && ENCRYPTION_CONTEXT.size() == 38 && INVITE_LABEL.size() == 19);

inline constexpr std::string_view PASTE_FULL_CODE = "Paste the full 16-emoji code or an invite link.";
inline constexpr std::string_view INVITE_EXPIRED = "That invite expired. Ask for a new one.";
inline constexpr std::string_view CANNOT_CREATE_CODE = "Couldn't create an emoji code. Try Copy link.";

// "A B C D E F G H ..." : 16 emoji in four groups of four.
std::string emoji_encode(const EmojiCode& code);

// Reads a pasted code: skips White_Space, U+FE0E, U+FE0F and U+200B wherever they stand; every
// other character must be an alphabet entry, exactly 16 of them. Any failure: PASTE_FULL_CODE.
Result<EmojiCode> emoji_decode(std::string_view text);

struct SealedInvite {
  EmojiCode code{};
  std::string record;  // URL-safe base64, 114 to 240 characters
};

// Seals an invite token (at least 49 bytes) with its expiry. The same token and expiry always
// give the same code; the record differs each time (a random nonce).
Result<SealedInvite> seal_emoji_invite(ByteView token, std::uint64_t expiry);

// Opens a sealed record with its code and gives the invite link "ostrel://add/<token>". Fails
// with PASTE_FULL_CODE for a record that is malformed or was not made for this code, and with
// INVITE_EXPIRED from the expiry second on (base::unix_now).
Result<std::string> open_emoji_invite(const EmojiCode& code, std::string_view record);

}  // namespace ostrel::invite
