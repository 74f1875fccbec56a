#include "net/reliable/send.hpp"

#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/picks.hpp"
#include "model/helpers.hpp"
#include "model/outbox/record.hpp"
#include "model/transfer_job.hpp"
#include "net/frame.hpp"
#include "net/offer_edits.hpp"
#include "net/protocol.hpp"
#include "net/reliable/data_stream.hpp"
#include "net/stop_codes.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::net::reliable {

namespace {

bool lapsed(const model::Job& job) { return job.view.expires && model::unix_now() >= *job.view.expires; }

// The frame of already serialised JSON text: its length (u32 big-endian), then the text.
Result<Bytes> text_frame(std::string_view body, std::uint64_t limit) {
  if (body.size() > limit) return fail(std::string(FRAME_TOO_LARGE));
  Bytes frame(4 + body.size());
  const auto head = big_endian_bytes(static_cast<std::uint32_t>(body.size()));
  std::copy(head.begin(), head.end(), frame.begin());
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

runtime::Task<Status> write_text_frame(p2p::SendStream& send, std::string_view body, std::uint64_t limit) {
  auto frame = text_frame(body, limit);
  if (!frame) co_return std::unexpected(frame.error());
  co_return co_await send.write_all(ByteView(*frame));
}

runtime::Task<std::vector<gallery::PreviewPair>> make_previews(const files::Prepared& prepared) {
  std::vector<gallery::PreviewPair> made;
  for (const auto& pick : gallery::pick_preview_images(prepared)) {
    runtime::Permit permit = co_await gallery::IMAGE_WORK_PERMIT.acquire();
    const files::Source& source = pick.source.get();
    auto make = [path = source.path, bytes = pick.bytes, modified = source.modified,
                 permit = std::move(permit)]() mutable {
      return gallery::make_send_preview(path, bytes, modified, std::move(permit));
    };
    auto text = co_await runtime::spawn_blocking(std::move(make));
    if (text) made.push_back(gallery::PreviewPair{pick.index, std::move(*text)});
  }
  if (!check_previews(made)) made.clear();
  co_return made;
}

json::Json previews_json(const std::vector<gallery::PreviewPair>& pairs) {
  json::Json list = json::Json::array();
  for (const auto& pair : pairs) list.push_back(json::Json::array({pair.index, pair.text}));
  return list;
}

// The state of the offer, checked every 500 ms while the answer is awaited: the job must still be
// there, unexpired and with its record. Gives the record's current Meta.
Result<model::Meta> current_offer(model::Core& core, const std::string& id) {
  auto state = core.lock();
  const model::Job* job = model::find_job(*state, id);
  if (job == nullptr) return fail(std::string(TRANSFER_CANCELLED));
  if (lapsed(*job)) return fail(std::string(OFFER_EXPIRED));
  if (!job->record) return fail(std::string(MISSING_TRANSFER));
  return job->record->meta;
}

// The answer byte, with the 500 ms checks between reads of it; a reliable offer whose Meta
// changed is sent again. An update is never raced against the answer: once begun it is written
// whole before the answer is acted on, since a Meta frame cut off after its code would have the
// receiver read what follows as the rest of the frame. A read that loses to the 500 ms wait takes
// nothing from the stream (its waits are cancel-safe), so the next round simply reads again.
runtime::Task<Result<std::uint8_t>> await_answer(model::Core& core, const std::string& id, p2p::BiStream& stream,
                                                 model::Meta last, bool modern, runtime::Clock& clock) {
  for (;;) {
    auto won = co_await runtime::select_biased(read_code(stream.recv), runtime::sleep(clock, META_CHECK));
    if (won.index == 0) {
      auto byte = std::move(won.get<0>());
      if (!byte) co_return fail(std::string(FRIEND_GONE));
      co_return *byte;
    }
    auto current = current_offer(core, id);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (modern && *current != last) {
      auto sent = co_await runtime::timeout(clock, UPDATE_LIMIT, send_offer_update(stream.send, *current));
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      last = std::move(*current);
    }
  }
}

// Reads confirmation bytes until a 2; a 3 (still saving) restarts the wait in either mode.
runtime::Task<Result<model::Phase>> await_confirmation(runtime::Clock& clock, p2p::RecvStream& recv) {
  for (;;) {
    auto byte = co_await runtime::timeout(clock, CONFIRM_LIMIT, read_code(recv));
    if (!byte) {
      if (byte.error().is(ErrorKind::Timeout)) co_return fail(std::string(NO_CONFIRMATION));
      co_return fail(Error(std::string(NOT_CONFIRMED)).with_cause(byte.error().describe()));
    }
    if (is_code(*byte, ReceiverCode::Saved)) co_return model::Phase::Done;
    if (!is_code(*byte, ReceiverCode::StillSaving)) co_return fail(std::string(NOT_CONFIRMED));
  }
}

// A failure of the stream while the data goes out or the confirmation is awaited, explained by
// the receiver's code when it gave one: a receiver that could not save resets its sending half
// with STOP_CANT_SAVE as it stops reading, and the reset may come just after the stop failed a
// write, so the receive half is read to its end (for a moment at most) before the code is asked.
runtime::Task<void> drain_until_end(p2p::RecvStream& recv) {
  std::uint8_t skipped[512];
  for (;;) {
    auto got = co_await recv.read(std::span<std::uint8_t>(skipped, sizeof skipped));
    if (!got || *got == 0) co_return;
  }
}

runtime::Task<Error> explain_stream_failure(p2p::RecvStream& recv, runtime::Clock& clock, Error error) {
  if (!recv.peer_reset_code()) (void)co_await runtime::timeout(clock, STOP_CODE_WAIT, drain_until_end(recv));
  if (recv.peer_reset_code() == STOP_CANT_SAVE) {
    co_return Error(std::string(RECEIVER_CANT_SAVE)).with_cause(error.describe());
  }
  co_return error;
}

// Resets the send half of an attempt's stream when the attempt ends before it finished that
// half (a failure, or the attempt dropped by a cancel), ahead of the release of the receive half:
// the receiver learns at once that the sender gave up. Released the other way round, the
// library lets the reset go unseen and a waiting receiver would wait for the answer's full time.
class AbandonGuard {
 public:
  explicit AbandonGuard(p2p::SendStream& send) : send_(send) {}
  AbandonGuard(const AbandonGuard&) = delete;
  AbandonGuard& operator=(const AbandonGuard&) = delete;
  ~AbandonGuard() {
    if (!finished_) send_.reset();
  }
  void finished() { finished_ = true; }

 private:
  p2p::SendStream& send_;
  bool finished_ = false;
};

// The job of an attempt, still wanted: `TRANSFER_CANCELLED` once it is gone or cancelled.
Result<model::Job*> attempt_job(model::CoreState& state, std::string_view id) {
  model::Job* job = model::find_job(state, id);
  if (job == nullptr || job->token.is_cancelled()) return fail(std::string(TRANSFER_CANCELLED));
  return job;
}

// Awaits a queued record write, if there is one.
runtime::Task<Status> record_written(std::optional<model::PendingWrite> pending) {
  if (!pending) co_return Status{};
  co_return co_await pending->result();
}

}  // namespace

std::uint8_t offer_kind(model::Capabilities used) {
  if (used.modern) return 6;
  return std::uint8_t(2 + (used.previews ? 1 : 0) + (used.compression ? 2 : 0));
}

runtime::Task<Result<model::Meta>> prepare_offer(model::Core& core, std::string_view id, bool modern) {
  std::optional<model::PendingWrite> pending;
  {
    auto state = core.lock();
    auto job = attempt_job(*state, id);
    if (!job) co_return std::unexpected(job.error());
    model::Record* record = job.value()->record ? &*job.value()->record : nullptr;
    if (record == nullptr) co_return fail(std::string(MISSING_TRANSFER));
    if (!modern && record->accepted) co_return fail(std::string(NEEDS_UPDATE_TO_RESUME));
    if (!record->meta.offered) {
      // The time stays even when the save fails, so that the offer's lifetime keeps counting
      // from this first attempt.
      record->meta.offered = model::unix_now();
      auto queued = model::save_record(*record, core);
      if (!queued) co_return std::unexpected(queued.error());
      pending = std::move(*queued);
    }
  }
  if (Status saved = co_await record_written(std::move(pending)); !saved) co_return std::unexpected(saved.error());

  model::Meta meta;
  {
    auto state = core.lock();
    auto job = attempt_job(*state, id);
    if (!job) co_return std::unexpected(job.error());
    if (!job.value()->record) co_return fail(std::string(MISSING_TRANSFER));
    meta = job.value()->record->meta;
    state.emit_after(model::offer_waiting(**job, meta, modern));
  }
  co_return meta;
}

runtime::Task<Status> begin_sending(model::Core& core, std::string_view id) {
  std::optional<model::PendingWrite> pending;
  {
    auto state = core.lock();
    auto job = attempt_job(*state, id);
    if (!job) co_return std::unexpected(job.error());
    if (lapsed(**job)) co_return fail(std::string(OFFER_EXPIRED));
    if (!job.value()->record) co_return fail(std::string(MISSING_TRANSFER));
    model::Record& record = *job.value()->record;
    if (!record.accepted) {
      record.accepted = true;
      auto queued = model::save_record(record, core);
      if (!queued) {
        record.accepted = false;
        co_return std::unexpected(queued.error());
      }
      pending = std::move(*queued);
    }
  }
  if (Status saved = co_await record_written(std::move(pending)); !saved) {
    auto state = core.lock();
    if (model::Job* job = model::find_job(*state, id); job != nullptr && job->record) job->record->accepted = false;
    co_return saved;
  }

  {
    auto state = core.lock();
    auto job = attempt_job(*state, id);
    if (!job) co_return std::unexpected(job.error());
    state.emit_after(model::accepted_sending(**job));
  }
  co_return Status{};
}

runtime::Task<Status> send_offer_update(p2p::SendStream& stream, const model::Meta& meta) {
  auto text = model::serialize_meta(meta);
  if (!text) co_return std::unexpected(text.error());
  auto frame = text_frame(*text, MAX_META_FRAME);
  if (!frame) co_return std::unexpected(frame.error());
  frame->insert(frame->begin(), std::to_underlying(SenderCode::OfferUpdate));
  co_return co_await stream.write_all(ByteView(*frame));
}

runtime::Task<Result<model::Phase>> send_transfer(std::shared_ptr<model::Core> core, std::string id,
                                                  p2p::Connection connection, files::Prepared prepared,
                                                  model::Capabilities caps) {
  runtime::Clock& clock = *core->lock()->clock;
  std::vector<gallery::PreviewPair> pictures;
  if (caps.previews) pictures = co_await make_previews(prepared);
  const bool with_previews = !pictures.empty();
  const bool modern = caps.modern;
  const std::uint8_t kind =
      offer_kind({.previews = with_previews, .compression = caps.compression, .modern = modern});

  auto opened = co_await runtime::timeout(clock, OPEN_LIMIT, connection.open_bi());
  if (!opened) co_return std::unexpected(opened.error());
  p2p::BiStream stream = std::move(*opened);
  AbandonGuard abandon(stream.send);

  auto meta = co_await prepare_offer(*core, id, modern);
  if (!meta) co_return std::unexpected(meta.error());

  if (Status w = co_await write_code(stream.send, kind); !w) co_return std::unexpected(w.error());
  const std::string manifest = files::serialize_manifest(prepared.manifest);
  if (Status w = co_await runtime::timeout(clock, OFFER_FRAME_LIMIT, write_text_frame(stream.send, manifest, MAX_MANIFEST_FRAME)); !w) {
    co_return std::unexpected(w.error());
  }
  if (is_code(kind, MessageKind::ReliableOffer)) {
    auto text = model::serialize_meta(*meta);
    if (!text) co_return std::unexpected(text.error());
    if (Status w = co_await write_text_frame(stream.send, *text, MAX_META_FRAME); !w) co_return std::unexpected(w.error());
  }
  if (is_code(kind, MessageKind::ReliableOffer) || with_previews) {
    Status w = co_await runtime::timeout(clock, OFFER_FRAME_LIMIT,
                                         write_frame(stream.send, previews_json(pictures), MAX_PREVIEWS_FRAME));
    if (!w) co_return std::unexpected(w.error());
  }

  auto answer = co_await await_answer(*core, id, stream, *meta, modern, clock);
  if (!answer) co_return std::unexpected(answer.error());
  std::uint64_t resume = 0;
  switch (static_cast<ReceiverCode>(*answer)) {
    case ReceiverCode::Declined:
      co_return model::Phase::Declined;
    case ReceiverCode::Accepted:
      break;
    case ReceiverCode::Saved:
      if (modern) co_return model::Phase::Done;
      co_return fail(std::string(UNEXPECTED_RESPONSE));
    case ReceiverCode::Ended:
      if (modern) co_return model::Phase::Cancelled;
      co_return fail(std::string(UNEXPECTED_RESPONSE));
    case ReceiverCode::StillActive:
      if (modern) co_return model::Phase::Queued;
      co_return fail(std::string(UNEXPECTED_RESPONSE));
    default:
      co_return fail(std::string(UNEXPECTED_RESPONSE));
  }
  if (modern) {
    auto offset = co_await runtime::timeout(clock, RESUME_LIMIT, stream.recv.read_u64());
    if (!offset) co_return std::unexpected(offset.error());
    resume = *offset;
    if (Status began = co_await begin_sending(*core, id); !began) co_return std::unexpected(began.error());
    if (Status w = co_await write_code(stream.send, SenderCode::GoAhead); !w) co_return std::unexpected(w.error());
  } else {
    model::set_job_sending(*core, id);
  }

  model::TransferJob job(*core, id);
  files::ProgressReporter reporter(job, clock);
  SinkOf<p2p::SendStream> sink(stream.send);
  if (Status sent = co_await send_data_stream(sink, prepared, caps.compression || modern, resume, reporter); !sent) {
    if (!sent.error().is(ErrorKind::Closed)) co_return std::unexpected(std::move(sent.error()));
    co_return std::unexpected(co_await explain_stream_failure(stream.recv, clock, std::move(sent.error())));
  }
  if (Status finished = stream.send.finish(); !finished) co_return std::unexpected(finished.error());
  abandon.finished();
  auto confirmed = co_await await_confirmation(clock, stream.recv);
  if (!confirmed && stream.recv.peer_reset_code() == STOP_CANT_SAVE) {
    co_return std::unexpected(co_await explain_stream_failure(stream.recv, clock, std::move(confirmed.error())));
  }
  co_return confirmed;
}

}  // namespace ostrel::net::reliable
