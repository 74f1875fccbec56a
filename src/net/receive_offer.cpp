/*
 * Receives an offer made directly on a stream, from its first frame to the saved files.
 * handle_direct_offer reads and checks the frames, adds a job to the table and runs receive_offer
 * against the job's cancellation token. receive_offer waits for the user's answer, writes it to
 * the sender and, if it is yes, lets drive_receive save the data while report_speed ticks beside
 * it. The job in the table is the shared state: the answer arrives through it, progress is stored
 * in it, and its removal stops the saver.
 */
#include "net/receive_offer.hpp"

#include "files/pack/pack_folder.hpp"
#include "files/receive.hpp"
#include "model/outbox/record.hpp"
#include "gallery/picks.hpp"
#include "model/transfer_job.hpp"
#include "net/frame.hpp"
#include "net/links.hpp"
#include "net/offer_edits.hpp"
#include "net/offer_reader.hpp"
#include "net/protocol.hpp"
#include "net/stop_codes.hpp"
#include "runtime/select.hpp"

namespace ostrel::net {

namespace {

// Notes in job `id`'s record, when it has one, that its received item is being moved to
// `target`, and waits until the record is on disk. Runs on the blocking pool, before the move;
// the lock is released while the record is written.
Status note_placing(model::Core& core, const std::string& id, const std::filesystem::path& item,
                    const std::filesystem::path& target) {
  model::PendingWrite pending;
  {
    auto state = core.lock();
    model::Job* job = model::find_active_job(*state, id);
    // A job that has ended or keeps no record is no error: the move goes ahead without a note.
    if (job == nullptr || !job->record) return {};
    model::Record noted = *job->record;
    noted.placing = model::Placing{item, target};
    auto queued = model::save_record(noted, core);
    if (!queued) return std::unexpected(queued.error());
    pending = std::move(*queued);
    // The job takes the noted record as soon as its write is queued, under the same lock, so a
    // later edit starts from a record that includes the placing.
    job->record = std::move(noted);
  }
  return pending.wait();
}

// The saver's view of a received job: the job table's, and whose the staging folder is.
class ReceivingJob final : public files::ReceiveJob {
 public:
  // `table_` is built from `core_` and `id_`, and members are initialised in the order they are
  // declared, so those two must stay declared before it.
  ReceivingJob(std::shared_ptr<model::Core> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)), table_(*core_, id_) {}
  void store_progress(std::uint64_t bytes) override { table_.store_progress(bytes); }
  void set_saving() override { table_.set_saving(); }
  std::optional<files::StagingOwner> staging_owner() const override {
    return files::StagingOwner{model::EndpointId{core_->identity.public_key}.to_text(), id_};
  }
  files::PlacingNote placing_note() const override {
    // The function holds its own share of Core and its own copy of the id, so it does not depend
    // on how long this object lives.
    return [core = core_, id = id_](const std::filesystem::path& item, const std::filesystem::path& target) {
      return note_placing(*core, id, item, target);
    };
  }
  runtime::TaskTracker tasks() const override { return core_->tasks; }
  model::TransferJob& table() { return table_; }

 private:
  std::shared_ptr<model::Core> core_;
  std::string id_;
  model::TransferJob table_;
};

// The receive half by reference, for the metered reader.
struct RecvRef {
  p2p::RecvStream* stream;
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) { co_return co_await stream->read_exact(into); }
};

// Cancels the notification token when the wait for the answer is over, however it ends.
struct TokenGuard {
  runtime::CancellationToken token;
  ~TokenGuard() { token.cancel(); }
};

runtime::Task<Result<std::vector<gallery::PreviewPair>>> read_direct_previews(p2p::RecvStream& recv,
                                                                            runtime::Clock& clock,
                                                                            const files::Manifest& manifest) {
  auto value = co_await runtime::timeout(clock, DIRECT_FRAME_DEADLINE, read_frame(recv, MAX_PREVIEWS_FRAME));
  if (!value) co_return std::unexpected(value.error());
  auto pairs = detail::accept_preview_list(*value);
  // The first check lets an empty list through, but check_previews does not: an offer whose kind
  // announces previews must bring at least one.
  if (!pairs || !check_previews(*pairs)) co_return fail(std::string(INVALID_PREVIEWS));
  co_return co_await gallery::filter_offer_previews(gallery::preview_indices(manifest, MAX_OFFER_PREVIEWS),
                                                    std::move(*pairs));
}

// The 250 ms ticks beside the saver: the job's speed while it receives, code 3 every 20 s once
// it saves. Ends only when the job is gone from the table.
runtime::Task<Error> report_speed(model::TransferJob& job, p2p::SendStream& send, const rate::RateMeter& meter,
                                  runtime::Clock& clock) {
  runtime::Interval ticks(clock, SPEED_TICK);
  // The keep-alive time counts from the first tick, not from the start of saving. If receiving
  // took 30 s, the first tick after it sends code 3 at once, and the next follows 20 s later.
  auto keep_alive = co_await ticks.tick();
  for (;;) {
    (void)co_await ticks.tick();
    const auto stored = job.store_speed(rate::bytes_per_second(meter));
    if (stored == model::TransferJob::SpeedStored::Gone) co_return Error(std::string(files::TRANSFER_CANCELLED));
    // A keep-alive that can't be written is ignored; it does not end the saving.
    if (stored == model::TransferJob::SpeedStored::NotReceiving && clock.now() - keep_alive >= KEEP_ALIVE) {
      (void)co_await write_code(send, ReceiverCode::StillSaving);
      keep_alive = clock.now();
    }
  }
}

}  // namespace

void tell_save_failure(p2p::SendStream& send, p2p::RecvStream& recv, const Error& error) {
  // Other errors, a cancel among them unless could_not_save counts it, leave the stream as it is
  // here.
  if (files::could_not_save(error)) end_stream(send, recv, STOP_CANT_SAVE);
}

runtime::Task<Result<std::filesystem::path>> drive_receive(std::shared_ptr<model::Core> core, std::string id,
                                                           p2p::SendStream& send, files::ByteSource& source,
                                                           rate::RateMeter meter, files::Manifest manifest,
                                                           bool compressed) {
  std::filesystem::path downloads;
  runtime::Clock* clock = nullptr;
  {
    auto state = core->lock();
    // Copied once, so a change of the downloads folder during the transfer does not affect it.
    downloads = state->profile.downloads;
    clock = state->clock;
  }
  ReceivingJob job(core, id);
  files::ProgressReporter reporter(job, *clock);
  auto won = co_await runtime::select_random(
      files::receive_files(source, std::move(manifest), downloads, compressed, job, reporter),
      report_speed(job.table(), send, meter, *clock));
  // report_speed finishes only for a job gone from the table, so its win means the transfer was
  // cancelled.
  if (won.index == 1) co_return std::unexpected(std::move(won.get<1>()));
  auto saved = std::move(won.get<0>());
  if (!saved) co_return std::unexpected(saved.error());
  (void)co_await write_code(send, ReceiverCode::Saved);
  (void)send.finish();
  // The files are in place by now, so a failure to write the Saved code or to finish the stream is
  // ignored and the receive still counts as done.
  co_return std::move(*saved);
}

runtime::Task<model::Outcome> receive_offer(std::shared_ptr<model::Core> core, std::string id, p2p::SendStream& send,
                                            p2p::RecvStream& recv, files::Manifest manifest, bool compressed,
                                            runtime::OneshotReceiver<bool> answer, model::event::Notify notify) {
  // The lock is a temporary that is released at the end of this statement, before the first wait.
  runtime::Clock* clock = core->lock()->clock;
  std::size_t ended_by = 0;
  Result<bool> accepted = false;
  {
    // The guard copies the token before `notify` is moved from, and its scope ends with the wait,
    // so the notification is withdrawn before any answer is written or data read.
    TokenGuard guard{notify.token};
    core->emit(std::move(notify));
    // Index 0 is the answer, 1 the end of ANSWER_WAIT, and 2 a byte or an error from the sender's
    // side. The sender has nothing to say before it is answered, so either of those counts as a
    // cancel.
    auto won = co_await runtime::select_random(answer.recv(), clock->sleep_until(clock->now() + ANSWER_WAIT),
                                               read_code(recv));
    ended_by = won.index;
    if (won.index == 0) accepted = std::move(won.get<0>());
  }
  if (ended_by == 1) co_return model::Outcome::failed(Error(std::string(DIRECT_OFFER_EXPIRED)));
  if (ended_by == 2) co_return model::Outcome::cancelled();
  if (!accepted) co_return model::Outcome::failed(accepted.error());
  if (!*accepted) {
    if (Status w = co_await write_code(send, ReceiverCode::Declined); !w) co_return model::Outcome::failed(w.error());
    if (Status f = send.finish(); !f) co_return model::Outcome::failed(f.error());
    co_return model::Outcome::declined();
  }
  // Set before the Accepted code goes out, because the sender may start its data as soon as it
  // reads that code.
  model::set_job_receiving(*core, id);
  if (Status w = co_await write_code(send, ReceiverCode::Accepted); !w) co_return model::Outcome::failed(w.error());
  auto [reader, meter] = rate::meter_reader(RecvRef{&recv}, *clock);
  ReaderSource source(reader);
  auto saved = co_await drive_receive(core, id, send, source, std::move(meter), std::move(manifest), compressed);
  if (!saved) {
    tell_save_failure(send, recv, saved.error());
    co_return model::Outcome::failed(saved.error());
  }
  co_return model::Outcome::done(std::move(*saved));
}

runtime::Task<Status> handle_direct_offer(std::shared_ptr<model::Core> core, std::uint8_t kind,
                                          model::EndpointId peer, p2p::SendStream& send, p2p::RecvStream& recv,
                                          runtime::Clock& clock) {
  // The deadline is for this frame alone; a previews frame gets a fresh one.
  auto body = co_await runtime::timeout(clock, DIRECT_FRAME_DEADLINE, read_frame_body(recv, MAX_MANIFEST_FRAME));
  if (!body) co_return std::unexpected(body.error());
  auto manifest = detail::accept_manifest(*body);
  if (!manifest) co_return std::unexpected(manifest.error());
  // Kinds 4 and 5 are compressed, 3 and 5 carry previews: kind 5 sets both and kind 2 neither.
  const bool compressed = kind == 4 || kind == 5;
  std::vector<gallery::PreviewPair> previews;
  if (kind == 3 || kind == 5) {
    auto kept = co_await read_direct_previews(recv, clock, *manifest);
    if (!kept) co_return std::unexpected(kept.error());
    previews = std::move(*kept);
  }

  // The sending end goes into the job and the receiving end into receive_offer, so whoever answers
  // the job in the table wakes the wait.
  auto [answer_send, answer_recv] = runtime::oneshot<bool>();
  std::string id;
  runtime::CancellationToken token;
  model::event::Notify notify;
  {
    auto state = core->lock();
    auto contact = require_friend(state->profile, peer);
    if (!contact) co_return std::unexpected(contact.error());
    model::Job job = model::new_job(peer, contact->name, *manifest, std::move(answer_send));
    for (auto& pair : previews) job.previews.emplace_back(pair.index, std::move(pair.text));
    // The notification, the id and the token are taken before add_job, which moves the job away.
    notify = offer_text(job);
    id = job.id();
    token = job.token;
    if (Status added = model::add_job(*state, std::move(job)); !added) co_return added;
    state.emit_after(model::event::Change{});
  }

  // The token is raced against the whole receive, so a cancel takes effect while waiting for the
  // answer as well as during the transfer.
  auto won = co_await runtime::select_random(
      token.cancelled(),
      receive_offer(core, id, send, recv, std::move(*manifest), compressed, std::move(answer_recv), std::move(notify)));
  model::Outcome outcome = won.index == 0 ? model::Outcome::cancelled() : std::move(won.get<1>());
  // Once the job is in the table, every outcome comes through here, so it does not stay there
  // unfinished.
  model::finish_job(*core, id, std::move(outcome));
  // A declined, cancelled or failed transfer is still success to the caller, as its outcome is
  // kept with the job. Errors are returned only for offers that never got into the table.
  co_return Status{};
}

}  // namespace ostrel::net
