/*
 * Decides how to answer a peer's hello and records the result. The decision step works on a copy
 * of the profile and leaves its findings in local variables; the commit step reads them to store
 * the link, and the code after `update_profile` reads them to choose the events. Contacts already
 * listed are judged by their status, and only a peer without a contact is judged by its ticket.
 * The reply is returned after the save has succeeded, so the peer is not told of a friendship that
 * was not kept.
 */
#include "net/hello_answer.hpp"

#include <algorithm>
#include <string>

#include "model/friends.hpp"
#include "model/helpers.hpp"
#include "model/invites.hpp"
#include "net/links.hpp"
#include "net/peer_endpoint.hpp"

namespace ostrel::net {

namespace {

using model::Contact;
using model::ContactStatus;

}  // namespace

runtime::Task<Result<HelloReply>> answer_hello(model::Core& core, p2p::Connection connection, Hello hello) {
  if (auto name = model::check_name(hello.name); !name) co_return std::unexpected(name.error());
  const model::EndpointId peer = to_model_id(connection.remote_id());

  // Results of the decision, shared with the commit step and the events. The decision can run more
  // than once, so it sets each of them afresh; a value left from an earlier run would describe an
  // outdated profile.
  bool changed = false;
  bool request = false;
  bool known = false;
  HelloReply reply = HelloReply::denied();
  // Made again on the newer profile when it changed while the copy was being saved.
  const model::ProfileDecision decide = [&](const model::CoreState& state, model::Profile& copy) -> Result<bool> {
    const bool has_friend_link = net::friend_link(state, peer).has_value();
    // A ticket means the sender still sees its contact as an outgoing request, so such a hello
    // makes a friend link only if a live one exists already.
    known = !hello.ticket.has_value() || has_friend_link;
    changed = !net::live_link(state, peer).has_value() || (known && !has_friend_link);
    request = false;
    reply = HelloReply::denied();
    // The lower of the two sides wins: a hello with all three flags gives 4, but with a
    // `hello_level` of 2 the reply is WelcomeWithPreviews.
    const int level = std::min(capability_level(hello), state.hello_level);

    auto contact = copy.contacts.find(peer);
    if (contact != copy.contacts.end()) {
      Contact& found = contact->second;
      switch (found.status) {
        case ContactStatus::Outgoing:
        case ContactStatus::Friend: {
          // An outgoing request becomes a friend; a friend takes the name it sends.
          const bool save = found.status == ContactStatus::Outgoing || found.name != hello.name;
          if (save) {
            found.status = ContactStatus::Friend;
            found.ticket.reset();
            found.name = hello.name;
            changed = true;
          }
          reply = HelloReply::welcome(level, copy.name);
          return save;
        }
        case ContactStatus::Incoming:
          reply = HelloReply::pending();
          return false;
      }
    } else if (hello.ticket) {
      auto invite = copy.invites.find(*hello.ticket);
      if (invite != copy.invites.end() && !model::expired_invite(invite->second)) {
        // Erasing the invite together with adding the contact makes a ticket good for one request.
        // An unknown or expired ticket changes nothing and leaves the reply Denied.
        copy.invites.erase(invite);
        copy.contacts[peer] = Contact{hello.name, ContactStatus::Incoming, std::nullopt};
        request = true;
        reply = HelloReply::pending();
        return true;
      }
    }
    return false;
  };
  const model::ProfileCommit commit = [&](model::CoreState& state) {
    // A denial leaves a link stored earlier as it is. Pending does store one, with no capabilities
    // (its level is 0) and without friendship.
    if (reply.kind == ReplyKind::Denied) return;
    const Capabilities caps = capabilities(reply.level());
    state.links[peer] = make_link(connection, state.clock->now(), caps, known && reply.is_welcome());
    core.link_up.notify_all();
  };
  if (auto saved = co_await model::update_profile(core, decide, commit); !saved) {
    co_return std::unexpected(saved.error());
  }

  if (request) {
    core.emit(model::event::Attention{std::string(FRIEND_REQUEST_TITLE), hello.name + " wants to add you"});
    core.changed();
  } else if (changed && reply.kind != ReplyKind::Denied) {
    core.changed();
  }
  co_return reply;
}

}  // namespace ostrel::net
