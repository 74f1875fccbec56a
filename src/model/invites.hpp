#pragma once
// One-time invites. The inviter keeps a random secret for 7 days in the profile's invites and
// hands out a token naming its endpoint id, the secret and its name, as an invite link
// "ostrel://add/<token in URL-safe base64>". Using a link makes the inviter an outgoing contact
// whose ticket is the secret; the next hello presents it.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "runtime/task.hpp"

namespace ostrel::model {

class Core;

inline constexpr std::uint64_t INVITE_LIFETIME = 604'800;  // 7 days, in seconds
inline constexpr std::size_t MAX_INVITES = 100;
inline constexpr std::size_t MAX_PASTED_INVITE = 512;  // bytes
inline constexpr std::size_t INVITE_SECRET_SIZE = 16;
inline constexpr std::size_t MIN_INVITE_TOKEN = 49;
inline constexpr std::string_view INVITE_PREFIX = "ostrel://add/";
inline constexpr std::string_view EARLIER_INVITE_PREFIX = "emberquail://add/";
inline constexpr std::string_view INCOMPLETE_INVITE = "Paste a complete Ostrel invite.";

// Bytes 0-31 the inviter's endpoint id, 32-47 the secret, then the inviter's name in UTF-8.
struct InviteToken {
  EndpointId inviter;
  std::array<std::uint8_t, INVITE_SECRET_SIZE> secret{};
  std::string name;

  Bytes encode() const;
  // Any refusal is INCOMPLETE_INVITE, except a name that fails check_name after trimming, which
  // gives that rule's message. The name comes back trimmed.
  static Result<InviteToken> decode(ByteView bytes);
};

// Makes an invite and returns its link. Drops expired invites first; refuses a 101st. A profile
// edit (friends.hpp): `core` must outlive the task.
runtime::Task<Result<std::string>> create_invite(Core& core);
// Removes the invite of that secret (an absent one removes nothing; the file is still written).
runtime::Task<Status> revoke_invite(Core& core, std::string secret);
// True when `expiry` is not later than now.
bool expired_invite(std::uint64_t expiry);

// The text after a link prefix of the trimmed text, or none.
std::optional<std::string_view> strip_invite_prefix(std::string_view text);

// Checks a pasted emoji code; given by the module that reads emoji codes.
using EmojiCheck = std::function<Status(std::string_view text)>;

// Accepts a link or an emoji code. Without `emoji` every text that is not a link is refused.
Status check_invite_text(std::string_view text, const EmojiCheck& emoji = {});

// Makes the inviter of a pasted link an outgoing contact; returns the inviter's id. A profile
// edit: `core` must outlive the task.
runtime::Task<Result<EndpointId>> add_friend(Core& core, std::string text);

}  // namespace ostrel::model
