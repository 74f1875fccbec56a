#include <string>
#include <utility>

#include "app/act.hpp"
#include "app/stand_ins.hpp"
#include "app/windows.hpp"
#include "base/text.hpp"
#include "invite/add_invite.hpp"
#include "model/endpoint_id.hpp"
#include "model/friends.hpp"

namespace ostrel::app::detail {

Result<PeopleServices> take_people_services(const Call& call) {
  auto clipboard = call.state<Clipboard>("Clipboard");
  if (!clipboard) return std::unexpected(std::move(clipboard.error()));
  auto windows = call.state<desktop::AppHandle>("the windows");
  if (!windows) return std::unexpected(std::move(windows.error()));
  return PeopleServices{std::move(*clipboard), std::move(*windows)};
}

namespace {

using Answer = Result<std::optional<std::string>>;

inline constexpr std::string_view COPY_INVITE_FIRST = "Copy an invite first.";

Answer nothing_or(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return std::nullopt;
}

// The person's conversation window and floating window, if open. Closing reports nothing, so a
// removal that went through is never answered with an error.
void close_windows_of(desktop::AppHandle& windows, const std::string& id) {
  windows.close_window(std::string(CHAT_PREFIX) + id);
  // The floating window's saved position is forgotten here too once floating windows keep one.
  windows.close_window(std::string(WIDGET_PREFIX) + id);
}

}  // namespace

runtime::Task<Answer> run(ActCall& call, const Rename& action) {
  auto renamed = co_await model::set_name(*call.core, action.name);
  co_return nothing_or(std::move(renamed));
}

runtime::Task<Answer> run(ActCall& call, const Paste&) {
  // The guard is held while the clipboard is read; checking the text needs nothing of it.
  auto text = co_await call.people.clipboard->guard.read_text();
  if (!text) co_return fail(std::string(COPY_INVITE_FIRST));
  if (auto checked = invite::check_pasted_invite(*text); !checked) co_return std::unexpected(checked.error());
  co_return std::string(base::trim_white_space(*text));
}

runtime::Task<Answer> run(ActCall& call, const Add& action) {
  runtime::Clock& clock = *call.core->lock()->clock;
  auto added = co_await invite::add_pasted_invite(call.core, clock, action.code);
  if (!added) co_return std::unexpected(std::move(added.error()));
  co_return std::nullopt;
}

runtime::Task<Answer> run(ActCall& call, const Approve& action) {
  auto id = model::parse_endpoint_id(action.id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto accepted = co_await model::accept_request(*call.core, *id);
  co_return nothing_or(std::move(accepted));
}

runtime::Task<Answer> run(ActCall& call, const Remove& action) {
  auto id = model::parse_endpoint_id(action.id);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto removed = co_await model::remove_friend(*call.core, *id);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  auto close = [windows = call.people.windows, text = id->to_text()] { close_windows_of(*windows, text); };
  // A main loop that no longer runs has no windows left to close.
  (void)co_await runtime::post_to(*call.people.windows, std::move(close));
  co_return std::nullopt;
}

runtime::Task<Answer> run(ActCall&, const Float&) { co_return fail(std::string(NOT_BUILT)); }

}  // namespace ostrel::app::detail
