#include "net/hello_dial.hpp"

#include <utility>
#include <vector>

#include "model/friends.hpp"
#include "model/helpers.hpp"
#include "net/frame.hpp"
#include "net/links.hpp"
#include "net/protocol.hpp"
#include "net/service.hpp"

namespace ostrel::net {

namespace {

using model::Contact;
using model::ContactStatus;
using model::CoreEvent;

void emit_all(const model::Core& core, std::vector<CoreEvent>& events) {
  for (auto& event : events) core.emit(std::move(event));
}

// What the dialling side makes of a reply, under one hold of the main lock. Fills `events`.
Status apply_reply(model::Core& core, const model::EndpointId& peer, const Hello& hello, const HelloReply& reply,
                   const p2p::Connection& connection, std::vector<CoreEvent>& events) {
  auto state = core.lock();
  Capabilities caps;
  if (reply.is_welcome()) {
    const Capabilities level = capabilities(reply.level());
    caps = {.previews = level.previews && hello.caps.previews,
            .compression = level.compression && hello.caps.compression,
            .modern = level.modern && hello.caps.modern};
  }
  const bool was_friend = net::friend_link(*state, peer).has_value();
  model::Profile copy = state->profile;
  auto contact = copy.contacts.find(peer);
  if (contact == copy.contacts.end()) return {};  // removed while the hello was on its way

  bool changed = false;
  bool friendship = false;
  switch (reply.kind) {
    case ReplyKind::Pending:
      changed = was_friend;
      break;
    case ReplyKind::Denied: {
      connection.close(CLOSE_CODE, DECLINED);
      Contact& known = contact->second;
      if (known.status == ContactStatus::Outgoing && known.ticket == hello.ticket) {
        copy.contacts.erase(contact);
        if (auto saved = model::save_profile(core, *state, std::move(copy)); !saved) return saved;
        state->links.erase(peer);
        events.emplace_back(model::event::Notice{std::string(INVITE_DECLINED)});
        events.emplace_back(model::event::Change{});
        return {};
      }
      if (state->links.erase(peer) > 0) events.emplace_back(model::event::Change{});
      return {};
    }
    default: {
      if (auto name = model::check_name(reply.name); !name) return name;
      Contact& known = contact->second;
      const bool outgoing = known.status == ContactStatus::Outgoing;
      const bool renamed = known.status == ContactStatus::Friend && known.name != reply.name;
      if (outgoing || renamed) {
        known.status = ContactStatus::Friend;
        known.ticket.reset();
        known.name = reply.name;
        if (auto saved = model::save_profile(core, *state, std::move(copy)); !saved) return saved;
        changed = true;
      } else {
        changed = !was_friend;
      }
      friendship = true;
      break;
    }
  }
  state->links[peer] = make_link(connection, state->clock->now(), caps, friendship);
  core.link_up.notify_all();
  if (changed) events.emplace_back(model::event::Change{});
  return {};
}

}  // namespace

runtime::Task<Status> say_hello(CorePtr core, PeerEndpoint endpoint, model::EndpointId peer, Hello hello,
                                std::optional<p2p::Connection> live, std::optional<p2p::Connection>& used) {
  p2p::Connection connection;
  if (live) {
    connection = std::move(*live);
  } else {
    auto dialled = co_await endpoint.connect(peer, MAIN_ALPN);
    if (!dialled) co_return std::unexpected(dialled.error());
    connection = *dialled;
    used = connection;
    start_connection_service(core, connection, endpoint.executor);
  }

  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  p2p::BiStream stream = std::move(*opened);
  if (auto wrote = co_await write_code(stream.send, MessageKind::Hello); !wrote) {
    co_return wrote;
  }
  const json::Json body = hello_json(hello);
  if (auto wrote = co_await write_frame(stream.send, body, MAX_FRAME); !wrote) co_return wrote;
  if (auto finished = stream.send.finish(); !finished) co_return finished;

  auto value = co_await read_frame(stream.recv, MAX_HELLO_FRAME);
  if (!value) co_return std::unexpected(value.error());
  auto reply = read_reply(*value);
  if (!reply) co_return std::unexpected(reply.error());

  std::vector<CoreEvent> events;
  Status applied = apply_reply(*core, peer, hello, *reply, connection, events);
  emit_all(*core, events);
  co_return applied;
}

}  // namespace ostrel::net
