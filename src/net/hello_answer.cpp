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

Result<HelloReply> answer_hello(model::Core& core, const p2p::Connection& connection, const Hello& hello) {
  if (auto name = model::check_name(hello.name); !name) return std::unexpected(name.error());
  const model::EndpointId peer = to_model_id(connection.remote_id());

  bool changed = false;
  bool request = false;
  HelloReply reply = HelloReply::denied();
  {
    auto state = core.lock();
    const bool has_friend_link = net::friend_link(*state, peer).has_value();
    const bool known = !hello.ticket.has_value() || has_friend_link;
    changed = !net::live_link(*state, peer).has_value() || (known && !has_friend_link);
    model::Profile copy = state->profile;
    const int level = std::min(capability_level(hello), state->hello_level);

    auto contact = copy.contacts.find(peer);
    if (contact != copy.contacts.end()) {
      Contact& found = contact->second;
      switch (found.status) {
        case ContactStatus::Outgoing:
        case ContactStatus::Friend:
          // An outgoing request becomes a friend; a friend takes the name it sends.
          if (found.status == ContactStatus::Outgoing || found.name != hello.name) {
            found.status = ContactStatus::Friend;
            found.ticket.reset();
            found.name = hello.name;
            if (auto saved = model::save_profile(core, *state, std::move(copy)); !saved) {
              return std::unexpected(saved.error());
            }
            changed = true;
          }
          reply = HelloReply::welcome(level, state->profile.name);
          break;
        case ContactStatus::Incoming:
          reply = HelloReply::pending();
          break;
      }
    } else if (hello.ticket) {
      auto invite = copy.invites.find(*hello.ticket);
      if (invite != copy.invites.end() && !model::expired_invite(invite->second)) {
        copy.invites.erase(invite);
        copy.contacts[peer] = Contact{hello.name, ContactStatus::Incoming, std::nullopt};
        if (auto saved = model::save_profile(core, *state, std::move(copy)); !saved) {
          return std::unexpected(saved.error());
        }
        request = true;
        reply = HelloReply::pending();
      }
    }

    if (reply.kind != ReplyKind::Denied) {
      const Capabilities caps = capabilities(reply.level());
      state->links[peer] = make_link(connection, state->clock->now(), caps, known && reply.is_welcome());
      core.link_up.notify_all();
    }
  }

  if (request) {
    core.emit(model::event::Attention{std::string(FRIEND_REQUEST_TITLE), hello.name + " wants to add you"});
    core.changed();
  } else if (changed && reply.kind != ReplyKind::Denied) {
    core.changed();
  }
  return reply;
}

}  // namespace ostrel::net
