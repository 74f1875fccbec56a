#include "net/presence.hpp"

#include <utility>
#include <vector>

#include "net/hello_dial.hpp"
#include "net/links.hpp"
#include "net/protocol.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {

void greet_friends(const CorePtr& core, const PeerEndpoint& endpoint) {
  // The hellos are chosen under the lock and their tasks made and started right after it is
  // released: a spawned task may begin on this thread at once, and none of them may take the
  // lock before the walk is over.
  struct Greeting {
    model::EndpointId peer;
    Hello hello;
    std::optional<p2p::Connection> live;
  };
  std::vector<Greeting> greetings;
  runtime::Clock* clock = nullptr;
  {
    auto state = core->lock();
    clock = state->clock;
    // The contacts map is ordered by endpoint id, which is the order hellos go out in.
    for (const auto& [peer, contact] : state->profile.contacts) {
      if (contact.status == model::ContactStatus::Incoming) continue;
      if (!state->greeting.insert(peer).second) continue;  // a hello to this peer is still running
      greetings.push_back({peer,
                           Hello{.name = state->profile.name,
                                 .ticket = contact.status == model::ContactStatus::Outgoing ? contact.ticket
                                                                                             : std::nullopt,
                                 .caps = capabilities(state->hello_level)},
                           net::live_link(*state, peer)});
    }
  }
  for (auto& g : greetings) {
    core->tasks.spawn(endpoint.executor,
                      hello_task(core, endpoint, g.peer, std::move(g.hello), std::move(g.live), *clock), "a hello");
  }
}

runtime::Task<void> hello_task(CorePtr core, PeerEndpoint endpoint, model::EndpointId peer, Hello hello,
                               std::optional<p2p::Connection> live, runtime::Clock& clock) {
  std::optional<p2p::Connection> used;
  Status said = co_await runtime::timeout(clock, HELLO_DEADLINE,
                                          say_hello(core, endpoint, peer, std::move(hello), std::move(live), used));
  if (!said && used) used->close(CLOSE_CODE, HELLO_FAILED);

  bool removed = false;
  {
    auto state = core->lock();
    state->greeting.erase(peer);
    if (!said && !net::live_link(*state, peer)) removed = state->links.erase(peer) > 0;
  }
  if (removed) core->changed();
}

}  // namespace ostrel::net
