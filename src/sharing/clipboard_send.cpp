/*
 * Ends a paste by taking the draft out first and only then deciding what to do with it, so one
 * draft cannot be sent twice. Text goes straight to the message sender. Files are staged on disk,
 * queued as a transfer and marked with its id; until queueing succeeds, a failure removes the
 * staged folder.
 */
#include "sharing/clipboard_send.hpp"

#include <utility>
#include <variant>

#include "base/fs.hpp"
#include "net/queue_send.hpp"
#include "runtime/runtime.hpp"
#include "sharing/clipboard_preview.hpp"
#include "sharing/clipboard_staging.hpp"
#include "sharing/send_to_targets.hpp"

namespace ostrel::sharing {

namespace {

// Deletes the staging folder on the blocking pool and waits until it is gone.
runtime::Task<void> discard(StagingFolder folder) {
  // Moving the folder into a local makes its destructor, which deletes it, run inside the job on
  // the pool thread.
  auto drop = [folder = std::move(folder)]() mutable { StagingFolder gone = std::move(folder); };
  (void)co_await runtime::spawn_blocking(std::move(drop));
}

runtime::Task<Status> send_files(std::shared_ptr<model::Core> core, model::EndpointId peer,
                                 std::vector<ClipboardFile> files) {
  auto stage = [dir = core->data_dir / CLIPBOARD_DIR, files = std::move(files)]() mutable {
    return stage_clipboard_files(dir, std::move(files));
  };
  auto staged = co_await runtime::spawn_blocking(std::move(stage));
  if (!staged) co_return std::unexpected(std::move(staged.error()));

  net::SendRequest request{peer, staged->paths, std::string(), SEND_OFFER_HOURS, std::nullopt};
  auto queued = co_await net::queue_send(core, std::move(request));
  if (!queued) {
    co_await discard(std::move(staged->folder));
    co_return std::unexpected(std::move(queued.error()));
  }
  // From here on the sweep owns the folder: it goes once the transfer has ended.
  staged->folder.keep();
  // The folder is already kept at this point, so a failed write cannot take the files away from
  // the queued transfer.
  auto mark = [folder = staged->folder.path(), id = *queued] {
    return base::write_atomic(folder, MARKER_NAME, as_bytes(id));
  };
  auto marked = co_await runtime::spawn_blocking(std::move(mark));
  co_return marked;
}

}  // namespace

runtime::Task<Status> clipboard_decide(std::string window, std::shared_ptr<model::Core> core,
                                       std::shared_ptr<Drafts> drafts, MessageSender send_message, std::string peer,
                                       std::string token, bool send) {
  auto friend_id = model::parse_endpoint_id(peer);
  if (!friend_id) co_return fail(std::string(PASTE_AGAIN));
  // Taken even when nothing is to be sent, which is how a refusal drops the draft.
  auto draft = drafts->take(window, *friend_id, token, core->lock()->clock->now());
  if (!draft) co_return std::unexpected(std::move(draft.error()));
  if (!send) co_return Status{};

  // The friend may have been removed since the preview. The draft is already gone, so a refusal
  // here means pasting again.
  if (auto target = check_paste_target(*core, window, peer); !target) co_return std::unexpected(std::move(target.error()));
  if (auto* text = std::get_if<ClipboardContent::Text>(&draft->content.value)) {
    co_return send_message(*core, *friend_id, text->text);
  }
  auto& files = std::get<ClipboardContent::Files>(draft->content.value).files;
  auto sent = co_await send_files(core, *friend_id, std::move(files));
  co_return sent;
}

}  // namespace ostrel::sharing
