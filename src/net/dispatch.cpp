#include "net/dispatch.hpp"

#include <cassert>
#include <string>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "model/helpers.hpp"
#include "net/frame.hpp"
#include "net/offer_edits.hpp"
#include "net/offer_reader.hpp"
#include "net/reliable/receive_resumable.hpp"
#include "net/hello.hpp"
#include "net/hello_answer.hpp"
#include "net/links.hpp"
#include "net/receive_offer.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::net {

namespace {

Status friend_gate(model::Core& core, const model::EndpointId& peer) {
  auto state = core.lock();
  auto contact = require_friend(state->profile, peer);
  if (!contact) return std::unexpected(contact.error());
  return {};
}

bool is_contact(model::Core& core, const model::EndpointId& peer) {
  auto state = core.lock();
  return state->profile.contacts.contains(peer);
}

runtime::Task<Status> serve_hello(CorePtr core, p2p::Connection connection, p2p::SendStream& send,
                                  p2p::RecvStream& recv, runtime::Clock& clock) {
  auto value = co_await runtime::timeout(clock, HELLO_READ_DEADLINE, read_frame(recv, MAX_HELLO_FRAME));
  if (!value) co_return std::unexpected(value.error());
  auto hello = read_hello(*value);
  if (!hello) co_return std::unexpected(hello.error());
  auto reply = co_await answer_hello(*core, connection, std::move(*hello));
  if (!reply) co_return std::unexpected(reply.error());
  const json::Json body = reply_json(*reply);
  if (auto wrote = co_await write_frame(send, body, MAX_FRAME); !wrote) co_return wrote;
  if (auto finished = send.finish(); !finished) co_return finished;

  // A stranger that was denied would otherwise keep its connection, and with it one of the
  // accept permits, for as long as it likes: close it once the reply has reached it.
  if (reply->kind == ReplyKind::Denied) {
    Status delivered = co_await runtime::timeout(clock, DENIED_DELIVERY_DEADLINE, send.flushed());
    (void)delivered;
    if (!is_contact(*core, to_model_id(connection.remote_id()))) connection.close(CLOSE_CODE, DECLINED);
  }
  co_return Status{};
}

runtime::Task<Status> serve_probe(CorePtr core, const model::EndpointId& peer, p2p::SendStream& send,
                                  p2p::RecvStream& recv, runtime::Clock& clock) {
  auto id = co_await runtime::timeout(clock, PROBE_READ_DEADLINE, read_text(recv, MAX_PROBE_FRAME));
  if (!id) co_return std::unexpected(id.error());
  ProbeAnswer answer = ProbeAnswer::NotHeld;
  {
    auto state = core->lock();
    answer = probe_answer(*state, peer, *id);
  }
  if (auto wrote = co_await write_code(send, answer); !wrote) co_return wrote;
  co_return send.finish();
}


// A reliable offer the lock section turned into a receive: a new offer (with its approval) or
// the resume of a paused job.
struct ReliableReceive {
  std::string id;
  runtime::CancellationToken token;
  std::optional<Approval> approval;
};
// The byte that answers a repeated offer, a receive, or the failure that ends the stream.
using ReliableDecision = std::variant<ReceiverCode, ReliableReceive>;

bool same_entries(const files::Manifest& saved, const files::Manifest& offered) {
  return saved.entries == offered.entries;
}

// The whole decision on a reliable offer, under the main lock, so that the checks and the new job
// are one step.
Result<ReliableDecision> decide_reliable_offer(model::Core& core, const model::EndpointId& peer,
                                               IncomingOffer& offer) {
  auto state = core.lock();
  auto contact = require_friend(state->profile, peer);
  if (!contact) return std::unexpected(contact.error());
  const std::string peer_text = peer.to_text();
  model::Job* known = nullptr;
  for (model::Job& job : state->jobs) {
    if (job.view.peer != peer_text || job.view.shared != offer.meta.id) continue;
    if (!job.view.incoming) return fail(std::string(DUPLICATE_TRANSFER_ID));
    if (known == nullptr) known = &job;
  }

  if (known != nullptr) {
    if (!known->view.paused || known->phase() != model::Phase::Receiving || known->token.is_cancelled()) {
      return ReliableDecision{repeated_offer_answer(known->phase())};
    }
    if (!known->record) return fail(std::string(MISSING_APPROVAL));
    const auto* receive = std::get_if<model::ReceivePayload>(&known->record->payload);
    if (!known->record->accepted || receive == nullptr || !same_entries(receive->manifest, offer.manifest)) {
      return fail(std::string(OFFER_CHANGED));
    }
    state.emit_after(model::resumed(*known));
    return ReliableDecision{ReliableReceive{known->id(), known->token, std::nullopt}};
  }

  if (offer_lapsed(offer.meta, model::unix_now())) return fail(std::string(OFFER_EXPIRED));
  auto [answer_send, answer_recv] = runtime::oneshot<bool>();
  model::Job job = model::new_job(peer, contact->name, offer.manifest, std::move(answer_send));
  model::set_job_meta(offer.meta, job);
  for (auto& pair : offer.previews) job.previews.emplace_back(pair.index, std::move(pair.text));
  ReliableReceive receive{job.id(), job.token, Approval{std::move(answer_recv), offer_text(job)}};
  if (Status added = model::add_job(*state, std::move(job)); !added) return std::unexpected(added.error());
  state.emit_after(model::event::Change{});
  return ReliableDecision{std::move(receive)};
}

// At shut-down a receive that saved no record leaves no job behind; one with a record stays for
// the next start. Nobody shows the table any more, so nothing is reported.
void drop_unrecorded_job(model::Core& core, const std::string& id) {
  auto state = core.lock();
  const model::Job* job = model::find_job(*state, id);
  if (job != nullptr && !job->record) (void)model::discard_job(*state, id);
}

// True when the connection has a close reason now or gets one within the grace.
runtime::Task<bool> closes_soon(const p2p::Connection& connection, runtime::Clock& clock) {
  if (connection.close_reason()) co_return true;
  auto won = co_await runtime::select_biased(connection.closed(), clock.sleep_until(clock.now() + INTERRUPT_GRACE));
  co_return won.index == 0;
}

// An interrupted receive: an accepted job waits, paused, for the sender to offer it again; one
// never accepted is removed. False when the job is gone or cancelled, to be finished instead.
bool leave_interrupted(model::Core& core, const std::string& id) {
  auto state = core.lock();
  model::Job* job = model::find_job(*state, id);
  if (job == nullptr || job->token.is_cancelled()) return false;
  if (job->record) {
    state.emit_after(model::interrupted(*job));
  } else {
    state.emit_after(model::discard_job(*state, id));
  }
  return true;
}

bool ends_job(const model::Outcome& outcome) {
  const auto* final = std::get_if<model::Outcome::Final>(&outcome.value);
  return final != nullptr && (final->phase == model::Phase::Done || final->phase == model::Phase::Declined);
}

// Runs the receive of an accepted or new reliable offer against Core's closing and the job's
// token, and ends the job as the receive and the connection leave it.
runtime::Task<void> receive_and_end(CorePtr core, const p2p::Connection& connection, model::EndpointId peer,
                                    p2p::SendStream& send, p2p::RecvStream& recv, IncomingOffer offer,
                                    ReliableReceive receive, runtime::Clock& clock, CheckpointFile& checkpoint) {
  const std::string id = receive.id;
  const runtime::CancellationToken token = receive.token;
  auto won = co_await runtime::select_biased(
      core->closing.cancelled(), token.cancelled(),
      receive_resumable(core, id, token, send, recv, peer, std::move(offer.meta), std::move(offer.manifest),
                        std::move(receive.approval), checkpoint));
  std::optional<model::Outcome> outcome;
  if (won.index == 2) outcome = std::move(won.get<2>());
  // Closing comes first, then the job's token, whatever woke the task; only a transfer that is
  // completely saved is still recorded while closing.
  if (core->closing.is_cancelled() && !(outcome && outcome->is_done())) {
    drop_unrecorded_job(*core, id);
    co_return;
  }
  if (token.is_cancelled() && !(outcome && outcome->is_done())) outcome = model::Outcome::cancelled();
  if (!ends_job(*outcome) && !token.is_cancelled()) {
    const bool interrupted = co_await closes_soon(connection, clock);
    if (interrupted && leave_interrupted(*core, id)) co_return;
  }
  if (!core->closing.is_cancelled() || outcome->is_done()) model::finish_job(*core, id, std::move(*outcome));
}

runtime::Task<Status> serve_reliable_offer(CorePtr core, p2p::Connection connection, model::EndpointId peer,
                                           p2p::SendStream& send, p2p::RecvStream& recv, runtime::Clock& clock) {
  auto offer = co_await runtime::timeout(clock, RELIABLE_OFFER_DEADLINE, read_offer(recv));
  if (!offer) co_return std::unexpected(offer.error());
  auto decision = decide_reliable_offer(*core, peer, *offer);
  if (!decision) co_return std::unexpected(decision.error());
  if (const ReceiverCode* answer = std::get_if<ReceiverCode>(&*decision)) {
    if (Status wrote = co_await write_code(send, *answer); !wrote) co_return wrote;
    co_return send.finish();
  }
  ReliableReceive receive = std::move(std::get<ReliableReceive>(*decision));
  CheckpointFile checkpoint;
  co_await receive_and_end(core, connection, peer, send, recv, std::move(*offer), std::move(receive), clock,
                           checkpoint);
  // Let go of only now that the job has ended (and its record files may be deleted): see
  // CheckpointFile.
  const auto executor = co_await asio::this_coro::executor;
  runtime::release_on_pool(executor, std::move(checkpoint));
  co_return Status{};
}

}  // namespace

ProbeAnswer probe_answer(const model::CoreState& state, const model::EndpointId& peer, std::string_view id) {
  const std::string peer_text = peer.to_text();
  for (const model::Job& job : state.jobs) {
    if (job.view.incoming || job.view.peer != peer_text || job.view.id != id) continue;
    if (job.record && !job.token.is_cancelled()) return ProbeAnswer::StillHeld;
  }
  return ProbeAnswer::NotHeld;
}

ReceiverCode repeated_offer_answer(model::Phase phase) {
  switch (phase) {
    case model::Phase::Done:
      return ReceiverCode::Saved;
    case model::Phase::Declined:
      return ReceiverCode::Declined;
    case model::Phase::Failed:
    case model::Phase::Cancelled:
      return ReceiverCode::Ended;
    default:
      return ReceiverCode::StillActive;
  }
}

namespace {

// This module's kinds. Conversation packets (kind 10) get their route from the module that
// serves them; until then their streams end unanswered, as unknown kinds do.
void add_own_routes(MessageTable& table) {
  const auto add = [&table](MessageKind kind, Openers openers, MessageHandler handler) {
    [[maybe_unused]] const Status added = table.add(kind, {openers, std::move(handler)});
    assert(added);
  };
  add(MessageKind::Hello, Openers::Anyone, [](IncomingStream& s) {
    return serve_hello(s.core, s.connection, s.send, s.recv, s.clock);
  });
  add(MessageKind::Probe, Openers::Friends, [](IncomingStream& s) {
    return serve_probe(s.core, s.peer, s.send, s.recv, s.clock);
  });
  for (MessageKind kind : {MessageKind::Offer, MessageKind::OfferWithPreviews, MessageKind::OfferCompressed,
                           MessageKind::OfferCompressedWithPreviews}) {
    add(kind, Openers::Friends, [](IncomingStream& s) {
      return handle_direct_offer(s.core, s.kind, s.peer, s.send, s.recv, s.clock);
    });
  }
  add(MessageKind::ReliableOffer, Openers::Friends, [](IncomingStream& s) {
    return serve_reliable_offer(s.core, s.connection, s.peer, s.send, s.recv, s.clock);
  });
}

runtime::Task<Status> dispatch_stream(CorePtr core, p2p::Connection connection, p2p::SendStream& send,
                                      p2p::RecvStream& recv, runtime::Clock& clock) {
  const model::EndpointId peer = to_model_id(connection.remote_id());
  auto byte = co_await runtime::timeout(clock, KIND_DEADLINE, read_code(recv));
  if (!byte) co_return std::unexpected(byte.error());
  const std::optional<MessageRoute> route = message_table().find(*byte);
  if (!route) co_return fail(std::string(UNKNOWN_MESSAGE));
  if (route->openers == Openers::Friends) {
    if (auto allowed = friend_gate(*core, peer); !allowed) co_return allowed;
  }
  IncomingStream stream{core, connection, peer, *byte, send, recv, clock};
  co_return co_await route->handler(stream);
}

}  // namespace

MessageTable& message_table() {
  static MessageTable table;
  static const bool own_routes = (add_own_routes(table), true);
  (void)own_routes;
  return table;
}

runtime::Task<Status> handle_message(CorePtr core, p2p::Connection connection, p2p::SendStream& send,
                                     p2p::RecvStream& recv, runtime::Clock& clock) {
  Status handled = co_await dispatch_stream(core, connection, send, recv, clock);
  // A failure releases the stream at once, so that the side that opened it learns there is no
  // answer instead of waiting for one until its own deadline.
  if (!handled) {
    send.reset();
    recv.stop();
  }
  co_return handled;
}

}  // namespace ostrel::net
