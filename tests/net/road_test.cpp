// Two installations on loopback go the whole road from an invite link to friends who see each
// other online, and offline again once one of them closes.

#include <gtest/gtest.h>

#include "model/friends.hpp"
#include "model/invites.hpp"
#include "net/hello_answer.hpp"
#include "net/hello_dial.hpp"
#include "net/links.hpp"
#include "support/run_task.hpp"
#include "support/two_installations.hpp"

namespace ostrel::net {
namespace {

using model::ContactStatus;
using testing::Installation;
using testing::TwoInstallations;

// Each step runs to its end through run_task, but its effect on the other installation comes over
// the network, so the test polls for it with wait_until. The contact moves from Outgoing at B and
// Incoming at A to Friend on both sides, and stays Friend after B has stopped.
TEST(RoadTest, anInviteBecomesAFriendshipWithPresenceBothWays) {
  TwoInstallations two;
  Installation& a = two.a;
  Installation& b = two.b;
  // Both names are set before either side starts, because the request text and B's contact entry
  // are checked against them further down.
  ASSERT_TRUE(ostrel::testing::run_task(model::set_name(*a.core, "Ann")));
  ASSERT_TRUE(ostrel::testing::run_task(model::set_name(*b.core, "Bob")));
  two.start(a);
  two.start(b);
  EXPECT_FALSE(a.core->lock()->offline);

  auto link = ostrel::testing::run_task(model::create_invite(*a.core));
  ASSERT_TRUE(link) << link.error().describe();
  auto added = ostrel::testing::run_task(model::add_friend(*b.core, *link));
  ASSERT_TRUE(added) << added.error().describe();
  // B was given nothing about A except the link, so the id returned here must come from it.
  EXPECT_EQ(*added, a.id);

  // B's hello carries the ticket and reaches A as a friend request.
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return a.status_of(b.id) == ContactStatus::Incoming; }));
  // The event gets a wait of its own, since the status alone does not show that it has been
  // logged, and front() needs a non-empty list.
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return !a.log.all<model::event::Attention>().empty(); }));
  const auto attention = a.log.all<model::event::Attention>().front();
  EXPECT_EQ(attention.title, "Friend request");
  EXPECT_EQ(attention.body, "Bob wants to add you");
  EXPECT_TRUE(a.core->lock()->profile.invites.empty());  // used once
  // A hello has arrived, yet a contact still waiting for an answer does not count as online.
  EXPECT_FALSE(a.shows_online(b.id));
  EXPECT_EQ(b.status_of(a.id), ContactStatus::Outgoing);

  // A accepts; the next hellos make both friends, and each sees the other online.
  ASSERT_TRUE(ostrel::testing::run_task(model::accept_request(*a.core, b.id)));
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return b.status_of(a.id) == ContactStatus::Friend; }));
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return a.shows_online(b.id) && b.shows_online(a.id); }));
  {
    // The lock is held for this block only: contact and peer_link refer into the state, and it
    // must be free again before B is stopped.
    auto state = b.core->lock();
    const auto& contact = state->profile.contacts.at(a.id);
    EXPECT_EQ(contact.name, "Ann");
    EXPECT_FALSE(contact.ticket.has_value());
    const auto& peer_link = state->links.at(a.id);
    EXPECT_TRUE(peer_link.caps.modern && peer_link.caps.previews && peer_link.caps.compression);
  }

  // B closes: A sees it offline.
  two.stop(b);
  EXPECT_TRUE(TwoInstallations::wait_until([&] { return !a.shows_online(b.id); }));
  EXPECT_EQ(a.status_of(b.id), ContactStatus::Friend);
}

// Removal at A has to reach B as a deliberate close with a reason, which B's own end of the
// connection can tell.
TEST(RoadTest, removingAFriendClosesTheLinkWithBye) {
  TwoInstallations two;
  Installation& a = two.a;
  Installation& b = two.b;
  ASSERT_TRUE(ostrel::testing::run_task(model::set_name(*a.core, "Ann")));
  ASSERT_TRUE(ostrel::testing::run_task(model::set_name(*b.core, "Bob")));
  two.start(a);
  two.start(b);
  ASSERT_TRUE(ostrel::testing::run_task(model::add_friend(*b.core, *ostrel::testing::run_task(model::create_invite(*a.core)))));
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return a.status_of(b.id) == ContactStatus::Incoming; }));
  ASSERT_TRUE(ostrel::testing::run_task(model::accept_request(*a.core, b.id)));
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return a.shows_online(b.id) && b.shows_online(a.id); }));

  // Taken before the removal, because B's link entry may be gone once the connection closes; the
  // handle outlives the lock.
  std::optional<p2p::Connection> at_b;
  {
    auto state = b.core->lock();
    at_b = link_connection(state->links.at(a.id));
  }
  ASSERT_TRUE(at_b);
  ASSERT_TRUE(ostrel::testing::run_task(model::remove_friend(*a.core, b.id)));
  // close_reason is empty while the connection is open, so it is dereferenced only after this
  // wait.
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return at_b->close_reason().has_value(); }));
  const auto reason = *at_b->close_reason();
  EXPECT_EQ(reason.kind, p2p::CloseReason::Kind::PeerClose);
  EXPECT_EQ(std::string(as_text(reason.reason)), "bye");
  // B's state may follow the close of the connection a little later, hence a second wait.
  EXPECT_TRUE(TwoInstallations::wait_until([&] { return !b.shows_online(a.id); }));
}

}  // namespace
}  // namespace ostrel::net
