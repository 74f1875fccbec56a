#include "net/reliable/receive_resumable.hpp"

#include <limits>
#include <span>
#include <utility>

#include "files/pack/pack_folder.hpp"
#include "files/receive.hpp"
#include "model/helpers.hpp"
#include "model/outbox/record.hpp"
#include "net/frame.hpp"
#include "net/links.hpp"
#include "net/offer_edits.hpp"
#include "net/peer_endpoint.hpp"
#include "net/protocol.hpp"
#include "net/receive_offer.hpp"
#include "net/resume/checkpoint.hpp"
#include "net/stop_codes.hpp"
#include "rate/rate.hpp"
#include "runtime/cancel.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::net {

namespace {

// The live receive half as the spool and the frame readers use it, borrowed.
struct LiveRecv {
  p2p::RecvStream* stream;
  runtime::Task<Result<std::size_t>> read(std::span<std::uint8_t> into) { co_return co_await stream->read(into); }
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) { co_return co_await stream->read_exact(into); }
};

// An offer update after its code: the Meta frame, checked against the current one.
runtime::Task<Result<model::Meta>> read_offer_update(p2p::RecvStream& recv, const model::Meta& current,
                                                     runtime::Clock& clock) {
  auto value = co_await runtime::timeout(clock, OFFER_UPDATE_LIMIT, read_frame(recv, MAX_META_FRAME));
  if (!value) co_return std::unexpected(value.error());
  auto update = model::read_meta(*value);
  if (!update) co_return std::unexpected(update.error());
  if (Status valid = model::validate_meta(*update); !valid) co_return std::unexpected(valid.error());
  if (update->id != current.id || update->offered != current.offered) {
    co_return fail(std::string(INVALID_OFFER_UPDATE));
  }
  co_return std::move(*update);
}

// The wait for the user's answer, with the sender's offer updates, and the offer's lifetime
// checked every 500 ms. Nothing when accepted, otherwise the outcome that ends the receive. One
// select of three waits that each leave what they wait for when they lose: a select nested in a
// branch could take the answer and then lose it to the code read, as the outer select drops what
// a losing branch gave.
runtime::Task<std::optional<model::Outcome>> await_approval(model::Core& core, const std::string& id,
                                                            p2p::SendStream& send, p2p::RecvStream& recv,
                                                            model::Meta& meta, Approval& approval,
                                                            runtime::Clock& clock) {
  runtime::CancelOnExit guard(approval.notify.token);
  core.emit(std::move(approval.notify));
  for (;;) {
    if (offer_lapsed(meta, model::unix_now())) {
      co_return model::Outcome::failed(Error(std::string(DIRECT_OFFER_EXPIRED)));
    }
    auto won = co_await runtime::select_random(read_code(recv), approval.answer.recv(),
                                               clock.sleep_until(clock.now() + OFFER_CHECK));
    if (won.index == 2) continue;
    if (won.index == 1) {
      Result<bool>& answered = won.get<1>();
      if (!answered) co_return model::Outcome::failed(answered.error());
      if (*answered) co_return std::nullopt;
      (void)co_await write_code(send, ReceiverCode::Declined);
      (void)send.finish();
      co_return model::Outcome::declined();
    }
    Result<std::uint8_t>& code = won.get<0>();
    if (!code || !is_code(*code, SenderCode::OfferUpdate)) co_return model::Outcome::cancelled();
    auto update = co_await read_offer_update(recv, meta, clock);
    if (!update) co_return model::Outcome::failed(update.error());
    meta = std::move(*update);
    model::apply_job_meta(core, id, meta);
  }
}

// Accepted and the resume offset (u64 big-endian), in one write.
runtime::Task<Status> write_resume(p2p::SendStream& send, std::uint64_t offset) {
  Bytes bytes{std::to_underlying(ReceiverCode::Accepted)};
  append_big_endian(bytes, offset);
  co_return co_await send.write_all(ByteView(bytes));
}

// How a failure of the checkpoint's replay or spool ends the receive. A checkpoint that can't be
// written (a full disk) is told as such, not as an interruption that a retry would mend.
Error checkpoint_failure(Error error) {
  if (files::could_not_save(error)) return error;
  return Error(std::string(TRANSFER_INTERRUPTED)).with_cause(error.describe());
}

// The spool beside the saver: its failure ends the receive; once the sender has ended its stream
// it waits for the saver to finish what it was handed.
runtime::Task<Error> spool_beside_saver(OpenedCheckpoint& checkpoint, rate::MeteredReader<LiveRecv>& live,
                                        LiveSender& saver) {
  Status spooled = co_await spool_records(checkpoint, live, saver);
  if (!spooled) co_return checkpoint_failure(std::move(spooled.error()));
  const runtime::CancellationToken never;
  co_await never.cancelled();
  co_return Error(std::string(TRANSFER_INTERRUPTED));
}

}  // namespace

bool offer_lapsed(const model::Meta& meta, std::uint64_t now) {
  const auto expiry = model::offer_expiry(meta);
  return expiry && *expiry <= now;
}

runtime::Task<Status> store_incoming_offer(model::Core& core, std::string_view id, const model::EndpointId& peer,
                                           const model::Meta& meta, const files::Manifest& manifest) {
  if (offer_lapsed(meta, model::unix_now())) co_return fail(std::string(OFFER_EXPIRED));
  model::PendingWrite pending;
  {
    auto state = core.lock();
    if (auto contact = require_friend(state->profile, peer); !contact) co_return std::unexpected(contact.error());
    model::Job* job = nullptr;
    for (model::Job& candidate : state->jobs) {
      if (candidate.id() == id && !candidate.token.is_cancelled()) {
        job = &candidate;
        break;
      }
    }
    if (job == nullptr) co_return fail(std::string(files::TRANSFER_CANCELLED));
    model::Record record{std::string(id), peer, std::nullopt, meta, true, model::ReceivePayload{manifest}, std::nullopt};
    auto queued = model::save_record(record, core);
    if (!queued) co_return std::unexpected(queued.error());
    pending = std::move(*queued);
    state.emit_after(model::accepted_receiving(*job, std::move(record)));
  }
  co_return co_await pending.result();
}

runtime::Task<Status> await_go_ahead(p2p::RecvStream& recv) {
  for (;;) {
    auto code = co_await read_code(recv);
    if (!code) co_return std::unexpected(code.error());
    if (is_code(*code, SenderCode::GoAhead)) co_return Status{};
    if (!is_code(*code, SenderCode::OfferUpdate)) co_return fail(std::string(UNEXPECTED_TRANSFER_RESPONSE));
    auto value = co_await read_frame(recv, MAX_META_FRAME);
    if (!value) co_return std::unexpected(value.error());
    if (auto skipped = model::read_meta(*value); !skipped) co_return std::unexpected(skipped.error());
  }
}

runtime::Task<model::Outcome> receive_resumable(std::shared_ptr<model::Core> core, std::string id,
                                                runtime::CancellationToken token, p2p::SendStream& send,
                                                p2p::RecvStream& recv, model::EndpointId peer, model::Meta meta,
                                                files::Manifest manifest, std::optional<Approval> approval,
                                                CheckpointFile& checkpoint) {
  runtime::Clock& clock = clock_of(*core);
  if (approval) {
    auto ended = co_await await_approval(*core, id, send, recv, meta, *approval, clock);
    if (ended) co_return std::move(*ended);
    if (Status stored = co_await store_incoming_offer(*core, id, peer, meta, manifest); !stored) {
      co_return model::Outcome::failed(stored.error());
    }
  }

  auto opened = co_await open_checkpoint(*core, id, manifest, std::move(token));
  if (!opened) co_return model::Outcome::failed(opened.error());
  checkpoint = opened->file;
  if (Status wrote = co_await write_resume(send, opened->resume_offset); !wrote) {
    co_return model::Outcome::failed(wrote.error());
  }
  if (Status go = co_await runtime::timeout(clock, GO_AHEAD_LIMIT, await_go_ahead(recv)); !go) {
    co_return model::Outcome::failed(go.error());
  }

  auto [live, meter] = rate::meter_reader(LiveRecv{&recv}, clock);
  auto [to_saver, from_spool] = runtime::bounded_channel<LiveBytes>(LIVE_QUEUE);
  LiveSource spooled(from_spool);
  ReplaySource source(*opened, spooled);
  auto won = co_await runtime::select_random(
      drive_receive(core, id, send, source, std::move(meter), std::move(manifest), true),
      spool_beside_saver(*opened, live, to_saver));
  Result<std::filesystem::path> saved =
      won.index == 1 ? Result<std::filesystem::path>(std::unexpected(std::move(won.get<1>()))) : std::move(won.get<0>());
  // A saver that stopped at a stored record that failed its check, or could not be read, stopped
  // because of the checkpoint, not of what it was saving.
  if (!saved && won.index == 0 && source.failure()) saved = std::unexpected(checkpoint_failure(*source.failure()));
  if (!saved) {
    tell_save_failure(send, recv, saved.error());
    co_return model::Outcome::failed(std::move(saved.error()));
  }
  co_return model::Outcome::done(std::move(*saved));
}

}  // namespace ostrel::net
