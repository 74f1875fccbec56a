/*
 * Makes invites and uses them, each through an edit of the stored profile by edit_profile.
 * create_invite stores the base64 text of a fresh secret with its expiry and returns a link around
 * the encoded token; add_friend takes such a link apart and stores the secret, again as base64
 * text, in the new contact. check_invite_text judges only the outer shape of a pasted link; its
 * token is not decoded before add_friend.
 */
#include "model/invites.hpp"

#include <cstring>

#include "base/codecs.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "model/core.hpp"
#include "model/friends.hpp"
#include "model/helpers.hpp"

namespace ostrel::model {

namespace {

constexpr std::string_view PASTE_MESSAGE = "Paste the full 16-emoji code or an invite link.";

std::unexpected<Error> incomplete() { return fail(std::string(INCOMPLETE_INVITE)); }

bool starts_with_prefix(std::string_view trimmed) {
  return trimmed.starts_with(INVITE_PREFIX) || trimmed.starts_with(EARLIER_INVITE_PREFIX);
}

}  // namespace

// Carries no lengths: the id and the secret have fixed sizes and the name takes the rest, so a
// name of 3 bytes gives 32 + 16 + 3 = 51.
Bytes InviteToken::encode() const {
  Bytes out(inviter.bytes.begin(), inviter.bytes.end());
  out.insert(out.end(), secret.begin(), secret.end());
  auto name_bytes = as_bytes(name);
  out.insert(out.end(), name_bytes.begin(), name_bytes.end());
  return out;
}

Result<InviteToken> InviteToken::decode(ByteView bytes) {
  // The least size is 32 + 16 + 1 bytes, so the cuts below stay within the input and a name of no
  // bytes is refused.
  if (bytes.size() < MIN_INVITE_TOKEN) return incomplete();
  auto inviter = endpoint_id_from_bytes(bytes.first(ENDPOINT_ID_SIZE));
  if (!inviter) return incomplete();
  InviteToken token;
  token.inviter = *inviter;
  std::memcpy(token.secret.data(), bytes.data() + ENDPOINT_ID_SIZE, INVITE_SECRET_SIZE);
  const std::string_view name = as_text(bytes.subspan(ENDPOINT_ID_SIZE + INVITE_SECRET_SIZE));
  if (!base::is_valid_utf8(name)) return incomplete();
  token.name = std::string(base::trim_white_space(name));
  if (auto checked = check_name(token.name); !checked) return std::unexpected(checked.error());
  return token;
}

bool expired_invite(std::uint64_t expiry) { return expiry <= unix_now(); }

runtime::Task<Result<std::string>> create_invite(Core& core) {
  InviteToken token;
  token.inviter = core.endpoint_id;
  base::random_bytes(token.secret);
  const std::string secret = base::base64url_encode(token.secret);

  const ProfileChange change = [&](Profile& copy) -> Status {
    if (auto checked = check_name(copy.name); !checked) return checked;
    // The name is taken from the profile being edited, so the token can be encoded only after the
    // edit.
    token.name = copy.name;
    // Expired invites go before the count: 100 stored with one expired leaves 99, and the new one
    // fits.
    std::erase_if(copy.invites, [](const auto& invite) { return expired_invite(invite.second); });
    if (copy.invites.size() >= MAX_INVITES) return fail("Too many unused invites. Try again later.");
    copy.invites[secret] = unix_now() + INVITE_LIFETIME;
    return {};
  };
  if (auto made = co_await edit_profile(core, change); !made) co_return std::unexpected(made.error());
  co_return std::string(INVITE_PREFIX) + base::base64url_encode(token.encode());
}

runtime::Task<Status> revoke_invite(Core& core, std::string secret) {
  const ProfileChange change = [&secret](Profile& copy) -> Status {
    if (auto found = copy.invites.find(secret); found != copy.invites.end()) copy.invites.erase(found);
    return {};
  };
  co_return co_await edit_profile(core, change);
}

std::optional<std::string_view> strip_invite_prefix(std::string_view text) {
  const std::string_view trimmed = base::trim_white_space(text);
  // A bare prefix gives an empty view, not none. The result points into `text` and lives no longer
  // than it.
  if (trimmed.size() > INVITE_PREFIX.size() - 1 && trimmed.starts_with(INVITE_PREFIX)) {
    return trimmed.substr(INVITE_PREFIX.size());
  }
  if (trimmed.size() > EARLIER_INVITE_PREFIX.size() - 1 &&
      trimmed.starts_with(EARLIER_INVITE_PREFIX)) {
    return trimmed.substr(EARLIER_INVITE_PREFIX.size());
  }
  return std::nullopt;
}

Status check_invite_text(std::string_view text, const EmojiCheck& emoji) {
  if (text.size() > MAX_PASTED_INVITE) return fail(std::string(PASTE_MESSAGE));
  if (starts_with_prefix(base::trim_white_space(text))) return {};
  if (emoji) return emoji(text);
  return fail(std::string(PASTE_MESSAGE));
}

runtime::Task<Result<EndpointId>> add_friend(Core& core, std::string text) {
  if (text.size() > MAX_PASTED_INVITE) co_return incomplete();
  auto rest = strip_invite_prefix(text);
  if (!rest) co_return incomplete();
  auto bytes = base::base64url_decode(*rest);
  if (!bytes) co_return incomplete();
  if (bytes->size() < MIN_INVITE_TOKEN) co_return incomplete();
  if (!endpoint_id_from_bytes(ByteView(*bytes).first(ENDPOINT_ID_SIZE))) co_return incomplete();
  // Tested before the token is decoded, so one's own invite gets this message even if the name in
  // it would be refused. The size check above keeps the comparison within the decoded bytes.
  if (std::memcmp(bytes->data(), core.endpoint_id.bytes.data(), ENDPOINT_ID_SIZE) == 0) {
    co_return fail("That's your own invite. Send it to a friend.");
  }
  auto token = InviteToken::decode(*bytes);
  if (!token) co_return std::unexpected(token.error());

  const ProfileChange change = [&](Profile& copy) -> Status {
    if (auto checked = check_name(copy.name); !checked) return checked;
    if (auto found = copy.contacts.find(token->inviter); found != copy.contacts.end()) {
      if (found->second.status == ContactStatus::Friend) return fail("You're already friends.");
      if (found->second.status == ContactStatus::Incoming) {
        return fail("This person has already sent you a request.");
      }
    }
    // Reached for an unknown inviter or for a contact in a status other than those two, such as
    // Outgoing, whose name and secret are then replaced by those of the link just pasted.
    copy.contacts[token->inviter] =
        Contact{token->name, ContactStatus::Outgoing, base::base64url_encode(token->secret)};
    return {};
  };
  if (auto added = co_await edit_profile(core, change); !added) co_return std::unexpected(added.error());
  co_return token->inviter;
}

}  // namespace ostrel::model
