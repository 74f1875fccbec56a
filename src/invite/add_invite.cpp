/*
 * Turns pasted text, a link or an emoji code, into an outgoing contact. The text is checked before
 * anything is awaited; a code is then exchanged for the link inside its record, and both routes
 * end in model::add_friend.
 */
#include "invite/add_invite.hpp"

#include "invite/emoji.hpp"
#include "invite/record_client.hpp"
#include "model/core.hpp"
#include "model/invites.hpp"

namespace ostrel::invite {

Status check_pasted_invite(std::string_view text) {
  return model::check_invite_text(text, [](std::string_view pasted) -> Status {
    auto code = emoji_decode(pasted);
    if (!code) return std::unexpected(code.error());
    return {};
  });
}

runtime::Task<Result<model::EndpointId>> add_pasted_invite(std::shared_ptr<model::Core> core,
                                                           runtime::Clock& clock, std::string text) {
  if (auto checked = check_pasted_invite(text); !checked) co_return std::unexpected(checked.error());
  if (model::strip_invite_prefix(text)) {
    auto added = co_await model::add_friend(*core, text);
    co_return added;
  }

  auto code = emoji_decode(text);
  if (!code) co_return std::unexpected(code.error());
  const auto* held = core->record_client.get();
  // The client may be missing in two ways, a null pointer or an empty one behind it. Both give the
  // same error as a lookup that fails or runs past 8 s.
  if (!held || !*held) co_return fail(std::string(CODE_NOT_FOUND));
  auto record = co_await runtime::timeout(clock, LOOKUP_DEADLINE, lookup_emoji_invite(*held, *code));
  if (!record) co_return fail(std::string(CODE_NOT_FOUND));
  auto link = open_emoji_invite(*code, *record);
  if (!link) co_return std::unexpected(link.error());
  auto added = co_await model::add_friend(*core, std::move(*link));
  co_return added;
}

}  // namespace ostrel::invite
