#include <utility>

#include "app/act.hpp"
#include "model/friends.hpp"
#include "model/history.hpp"
#include "model/jobs.hpp"
#include "net/offer_edits.hpp"
#include "runtime/runtime.hpp"
#include "sharing/send_to_targets.hpp"

namespace ostrel::app::detail {

Result<TransferServices> take_transfers_services(const Call& call) {
  auto dialogs = call.state<Dialogs>("the file chooser");
  if (!dialogs) return std::unexpected(std::move(dialogs.error()));
  auto drop = call.state<NativeDrop>("NativeDrop");
  if (!drop) return std::unexpected(std::move(drop.error()));
  auto app = call.state<desktop::AppHandle>("the application");
  if (!app) return std::unexpected(std::move(app.error()));
  return TransferServices{std::move(*dialogs), std::move(*drop), std::move(*app)};
}

namespace {

using ActionResult = Result<std::optional<std::string>>;

ActionResult nothing_or(Status status) {
  if (!status) return std::unexpected(std::move(status.error()));
  return std::nullopt;
}

ActionResult text_or(Result<std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(*text);
}

// The application's main thread as a loop that closures can be posted to.
class MainThread final : public runtime::MainLoop {
 public:
  explicit MainThread(desktop::AppHandle& app) : app_(app) {}
  void post(std::function<void()> fn) override { app_.post(std::move(fn)); }

 private:
  desktop::AppHandle& app_;
};

// A chooser or the main thread gone before answering: the application is on its way out, as
// nothing else drops a posted closure or leaves a chooser unanswered.
Error ended_before_answer(const Error& error) {
  return Error(std::string(model::CLOSING_MESSAGE)).with_cause(error.describe());
}

}  // namespace

runtime::Task<ActionResult> run(ActCall& call, const Dismiss& action) {
  co_return nothing_or(co_await model::remove_history_entry(*call.core, action.id));
}

runtime::Task<ActionResult> run(ActCall& call, const Expiry& action) {
  co_return nothing_or(co_await net::set_expiry(*call.core, action.id, action.hours));
}

runtime::Task<ActionResult> run(ActCall& call, const Note& action) {
  co_return nothing_or(co_await net::set_note(*call.core, action.id, action.note));
}

runtime::Task<ActionResult> run(ActCall& call, const Clear&) {
  co_return nothing_or(co_await model::clear_history(*call.core));
}

runtime::Task<ActionResult> run(ActCall& call, const Answer& action) {
  co_return nothing_or(model::answer_offer(*call.core, action.id, action.accept));
}

runtime::Task<ActionResult> run(ActCall& call, const Cancel& action) {
  // An unknown id is no error: the transfer may have ended while the page showed it.
  model::cancel_job(*call.core, action.id);
  co_return std::nullopt;
}

runtime::Task<ActionResult> run(ActCall& call, const Pick& action) {
  desktop::ChooserRequest request{
      .title = std::string(action.folder ? SEND_FOLDER_TITLE : SEND_FILES_TITLE),
      .parent = call.window,
      .kind = action.folder ? desktop::ChooserKind::Folder : desktop::ChooserKind::Files,
      .start_folder = std::nullopt,
  };
  auto chosen = co_await call.transfers.dialogs->choose(std::move(request));
  if (!chosen) co_return std::unexpected(ended_before_answer(chosen.error()));
  if (!*chosen) co_return std::nullopt;
  co_return text_or(co_await sharing::send_to_targets(call.core, action.id, std::move(**chosen), action.note));
}

runtime::Task<ActionResult> run(ActCall& call, const Drop& action) {
  // The native drop is remembered on the main thread, so it is taken there. The page's list only
  // says which drop it means; what is sent are the paths the desktop reported.
  MainThread main(*call.transfers.app);
  auto take = [drop = call.transfers.drop, page = action.paths] { return take_native_drop(*drop, page); };
  auto taken = co_await runtime::post_to(main, std::move(take));
  if (!taken) co_return std::unexpected(ended_before_answer(taken.error()));
  if (!*taken) co_return fail(std::string(DROP_AGAIN));
  co_return text_or(co_await sharing::send_to_targets(call.core, action.id, std::move(**taken), std::string()));
}

runtime::Task<ActionResult> run(ActCall& call, const ChangeFolder&) {
  std::filesystem::path current = call.core->lock()->profile.downloads;
  desktop::ChooserRequest request{
      .title = std::string(DOWNLOADS_TITLE),
      .parent = call.window,
      .kind = desktop::ChooserKind::Folder,
      .start_folder = std::move(current),
  };
  auto chosen = co_await call.transfers.dialogs->choose(std::move(request));
  if (!chosen) co_return std::unexpected(ended_before_answer(chosen.error()));
  if (!*chosen || (*chosen)->empty()) co_return std::nullopt;
  co_return nothing_or(co_await model::set_downloads(*call.core, std::move((*chosen)->front())));
}

}  // namespace ostrel::app::detail
