/*
 * Creates an invite and delivers it as a plain link, an emoji code, or a code inside an invitation
 * message. For a code, make_emoji_invite creates the link, finds its expiry in the profile, seals
 * token and expiry into a record and publishes that before the code is given out. copy_invite
 * picks the form from its arguments and uses the clipboard or a mail link.
 */
#include "invite/copy_invite.hpp"

#include "base/codecs.hpp"
#include "base/settings.hpp"
#include "invite/emoji.hpp"
#include "invite/record_client.hpp"
#include "model/core.hpp"
#include "model/invites.hpp"

namespace ostrel::invite {
namespace {

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space becomes "+",
// every other byte %XX.
std::string form_encode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up are negative and would index HEX out of range. As
    // unsigned values, C3 A9 becomes %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

std::unexpected<Error> cannot_create() { return fail(std::string(CANNOT_CREATE_CODE)); }

// Makes an invite, seals and publishes it as an emoji code; gives the code's text.
runtime::Task<Result<std::string>> make_emoji_invite(std::shared_ptr<model::Core> core, runtime::Clock& clock) {
  const auto* held = core->record_client.get();
  if (!held || !*held) co_return cannot_create();
  // This copy keeps the client alive across the awaits below, whatever happens to the core's own
  // pointer meanwhile.
  std::shared_ptr<RecordClient> client = *held;

  auto link = co_await model::create_invite(*core);
  if (!link) co_return std::unexpected(link.error());
  auto rest = model::strip_invite_prefix(*link);
  if (!rest) co_return cannot_create();
  auto token = base::base64url_decode(*rest);
  // subspan needs its range to lie inside the token, hence the length check before it. The secret
  // follows the endpoint id, and its base64url text is the invite's key in the profile.
  if (!token || token->size() < model::MIN_INVITE_TOKEN) co_return cannot_create();
  const std::string key =
      base::base64url_encode(ByteView(*token).subspan(model::ENDPOINT_ID_SIZE, model::INVITE_SECRET_SIZE));

  // The expiry is copied out in a scope of its own, so the lock is released before the next
  // co_await.
  std::optional<std::uint64_t> expiry;
  {
    auto state = core->lock();
    if (auto found = state->profile.invites.find(key); found != state->profile.invites.end()) expiry = found->second;
  }
  if (!expiry) co_return cannot_create();

  auto sealed = seal_emoji_invite(*token, *expiry);
  if (!sealed) co_return std::unexpected(sealed.error());

  auto published = co_await runtime::timeout(clock, PUBLISH_DEADLINE,
                                             publish_emoji_invite(client, sealed->code, sealed->record));
  // If the revocation fails as well, its error is returned in place of the general one.
  if (!published) {
    // No unusable invite stays in the list.
    if (auto revoked = co_await model::revoke_invite(*core, key); !revoked) co_return std::unexpected(revoked.error());
    co_return cannot_create();
  }
  co_return emoji_encode(sealed->code);
}

}  // namespace

std::string invitation_text(std::string_view code_text, std::string_view download_site) {
  std::string text = "Join me on Ostrel!\n\nDownload ";
  text += download_site;
  text += "\n\nChoose Enter invite or Add friend and paste this one-time code:\n\n";
  text += code_text;
  return text;
}

std::string mail_link(std::string_view body) {
  std::string url = "mailto:?subject=" + form_encode(MAIL_SUBJECT) + "&body=" + form_encode(body);
  std::string out;
  // A plus sign in the text is already %2B by now, so each + left stands for a space: "a+b c" goes
  // through a%2Bb+c to a%2Bb%20c. Mail programs may show a bare + in a mailto link as it is.
  for (char c : url) {
    if (c == '+') out += "%20";
    else out.push_back(c);
  }
  return out;
}

runtime::Task<Result<CopiedInvite>> copy_invite(std::string window, std::shared_ptr<model::Core> core,
                                                ClipboardGuard& clipboard, UrlOpener& urls,
                                                runtime::Clock& clock, CopyInviteArgs args) {
  if (window != MAIN_WINDOW) co_return fail(std::string(OPEN_FRIENDS_LIST));

  CopiedInvite result;
  if (!args.emoji && !args.delivery) {
    auto link = co_await model::create_invite(*core);
    if (!link) co_return std::unexpected(link.error());
    result.text = std::move(*link);
    // The clipboard's outcome goes into copied and doesn't end the call, so the caller gets the
    // link in text either way.
    result.copied = co_await clipboard.set_text(result.text);
    co_return result;
  }

  auto code = co_await make_emoji_invite(core, clock);
  if (!code) co_return std::unexpected(code.error());
  result.text = std::move(*code);
  if (!args.delivery) {
    result.copied = co_await clipboard.set_text(result.text);
    co_return result;
  }
  const std::string invitation = invitation_text(result.text, base::download_site());
  if (*args.delivery == "email") {
    auto opened = co_await urls.open_url(mail_link(invitation));
    if (!opened) co_return fail(std::string(CANNOT_OPEN_MAIL));
    // Here copied says that the mail link was opened; the clipboard is not touched.
    result.copied = true;
    co_return result;
  }
  // Any delivery other than "email" ends here. The clipboard gets the whole message, while text
  // keeps the bare code.
  result.copied = co_await clipboard.set_text(invitation);
  co_return result;
}

}  // namespace ostrel::invite
