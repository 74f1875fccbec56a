#include "net/dispatch.hpp"

#include <string>

#include "net/frame.hpp"
#include "net/hello.hpp"
#include "net/hello_exchange.hpp"
#include "net/links.hpp"
#include "net/receive_offer.hpp"
#include "runtime/clock.hpp"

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
  auto reply = answer_hello(*core, connection, *hello);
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
  std::uint8_t answer = 0;
  {
    auto state = core->lock();
    answer = probe_answer(*state, peer, *id);
  }
  if (auto wrote = co_await write_code(send, answer); !wrote) co_return wrote;
  co_return send.finish();
}

}  // namespace

std::optional<MessageKind> message_kind(std::uint8_t byte) {
  if ((byte >= 1 && byte <= 7) || byte == 10) return static_cast<MessageKind>(byte);
  return std::nullopt;
}

std::uint8_t probe_answer(const model::CoreState& state, const model::EndpointId& peer, std::string_view id) {
  const std::string peer_text = peer.to_text();
  for (const model::Job& job : state.jobs) {
    if (job.view.incoming || job.view.peer != peer_text || job.view.id != id) continue;
    if (job.record && !job.token.is_cancelled()) return 1;
  }
  return 0;
}

runtime::Task<Status> handle_message(CorePtr core, p2p::Connection connection, p2p::SendStream& send,
                                     p2p::RecvStream& recv, runtime::Clock& clock) {
  const model::EndpointId peer = to_model_id(connection.remote_id());
  auto byte = co_await runtime::timeout(clock, KIND_DEADLINE, read_code(recv));
  if (!byte) co_return std::unexpected(byte.error());
  const auto kind = message_kind(*byte);
  if (!kind) co_return fail(std::string(UNKNOWN_MESSAGE));
  if (*kind == MessageKind::Hello) co_return co_await serve_hello(core, connection, send, recv, clock);

  if (auto allowed = friend_gate(*core, peer); !allowed) co_return allowed;
  switch (*kind) {
    case MessageKind::Probe:
      co_return co_await serve_probe(core, peer, send, recv, clock);
    case MessageKind::Offer:
    case MessageKind::OfferWithPreviews:
    case MessageKind::OfferCompressed:
    case MessageKind::OfferCompressedWithPreviews:
      co_return co_await handle_direct_offer(core, *byte, peer, send, recv, clock);
    default:
      // Reliable offers and conversation packets are served once their receivers are built;
      // until then their streams end here, unanswered.
      co_return fail(std::string(UNKNOWN_MESSAGE));
  }
}

}  // namespace ostrel::net
