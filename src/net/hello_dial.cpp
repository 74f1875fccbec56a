/*
 * Sends a hello over a live or newly dialled connection and applies the answer to the contact and
 * the link. `say_hello` does the stream work and hands the parsed reply to `apply_reply`, which
 * decides on a profile copy, then changes the links in the commit step according to the recorded
 * outcome. A failure before the reply is parsed returns early and leaves contact and link
 * untouched. The contact is looked up again once the reply is in, because it may have changed
 * during the exchange.
 */
#include "net/hello_dial.hpp"

#include <utility>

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

// What the dialling side makes of a reply: the contact decided on a copy of the friends list
// under the main lock, saved with the lock released when it changed, and the link stored in the
// hold that takes the saved copy in. Events go out after it.
runtime::Task<Status> apply_reply(model::Core& core, const model::EndpointId& peer, const Hello& hello,
                                  const HelloReply& reply, const p2p::Connection& connection) {
  // Only what both sides offer is used: a level 3 reply to a hello without compression leaves
  // previews alone. A reply that is no Welcome leaves all three flags off.
  Capabilities caps;
  if (reply.is_welcome()) {
    const Capabilities level = capabilities(reply.level());
    caps = {.previews = level.previews && hello.caps.previews,
            .compression = level.compression && hello.caps.compression,
            .modern = level.modern && hello.caps.modern};
  }

  // Carries the decision to the commit step. It starts as Gone on each run, so a contact that has
  // disappeared gets no link.
  enum class Effect { Gone, Linked, Declined, Unlinked };
  Effect outcome = Effect::Gone;
  bool changed = false;
  const model::ProfileDecision decide = [&](const model::CoreState& state, model::Profile& copy) -> Result<bool> {
    outcome = Effect::Gone;
    changed = false;
    const bool was_friend = net::friend_link(state, peer).has_value();
    auto contact = copy.contacts.find(peer);
    if (contact == copy.contacts.end()) return false;  // removed while the hello was on its way
    Contact& known = contact->second;
    switch (reply.kind) {
      case ReplyKind::Pending:
        outcome = Effect::Linked;
        // The new link is stored without friendship, so a peer that was online as a friend stops
        // being one; otherwise there is nothing to announce.
        changed = was_friend;
        return false;
      case ReplyKind::Denied:
        // The tickets are compared so that a denial removes only the request this hello was sent
        // for. If the contact has since received another ticket, it stays and only the link is
        // dropped.
        if (known.status == ContactStatus::Outgoing && known.ticket == hello.ticket) {
          copy.contacts.erase(contact);
          outcome = Effect::Declined;
          return true;
        }
        outcome = Effect::Unlinked;
        return false;
      default: {
        // The name comes from the peer and is checked before it can enter the contact; a refused
        // one fails the whole exchange with the outcome still Gone.
        if (auto name = model::check_name(reply.name); !name) return std::unexpected(name.error());
        outcome = Effect::Linked;
        const bool outgoing = known.status == ContactStatus::Outgoing;
        const bool renamed = known.status == ContactStatus::Friend && known.name != reply.name;
        if (outgoing || renamed) {
          known.status = ContactStatus::Friend;
          known.ticket.reset();
          known.name = reply.name;
          changed = true;
          return true;
        }
        // Nothing to save, but the interface still has to hear of a friend who had no live friend
        // link until now.
        changed = !was_friend;
        return false;
      }
    }
  };
  const model::ProfileCommit commit = [&](model::CoreState& state) {
    switch (outcome) {
      case Effect::Gone:
        return;
      case Effect::Linked:
        state.links[peer] = make_link(connection, state.clock->now(), caps, reply.is_welcome());
        core.link_up.notify_all();
        return;
      case Effect::Declined:
        state.links.erase(peer);
        changed = true;
        return;
      case Effect::Unlinked:
        // Counts as a change only if a link was there to remove, so repeated denials cause no
        // further events.
        changed = state.links.erase(peer) > 0;
        return;
    }
  };
  Status applied = co_await model::update_profile(core, decide, commit);
  // A denial closes the connection whatever became of the contact.
  if (reply.kind == ReplyKind::Denied && outcome != Effect::Gone) connection.close(CLOSE_CODE, DECLINED);
  if (!applied) co_return applied;
  // The events follow the update because only then are the outcome and `changed` final; the commit
  // step sets `changed` too.
  if (outcome == Effect::Declined) core.emit(model::event::Notice{std::string(INVITE_DECLINED)});
  if (changed) core.changed();
  co_return Status{};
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
    // Set before the first step that can fail on the new connection, so the caller has a handle to
    // it even when the exchange ends in an error. A given `live` connection is not reported here.
    used = connection;
    start_connection_service(core, connection, endpoint.executor);
  }

  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  p2p::BiStream stream = std::move(*opened);
  // The order is fixed: kind byte, one frame, then the end of the sending half. The reply is read
  // from the other half of the same stream.
  if (auto wrote = co_await write_code(stream.send, MessageKind::Hello); !wrote) {
    co_return wrote;
  }
  const json::Json body = hello_json(hello);
  if (auto wrote = co_await write_frame(stream.send, body, MAX_FRAME); !wrote) co_return wrote;
  if (auto finished = stream.send.finish(); !finished) co_return finished;

  // The limit covers the whole reply body, tag and name included: an announced length of 513 is
  // refused before the body is read.
  auto value = co_await read_frame(stream.recv, MAX_HELLO_FRAME);
  if (!value) co_return std::unexpected(value.error());
  auto reply = read_reply(*value);
  if (!reply) co_return std::unexpected(reply.error());

  // `apply_reply` takes references; awaiting it here keeps this coroutine's copies alive until it
  // is done.
  co_return co_await apply_reply(*core, peer, hello, *reply, connection);
}

}  // namespace ostrel::net
