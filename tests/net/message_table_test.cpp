// The table of message kinds: one route a kind, none for the bytes nobody serves.

#include "net/message_table.hpp"

#include <gtest/gtest.h>

#include "net/dispatch.hpp"

namespace ostrel::net {
namespace {

// Checks that a table keeps one route for a kind byte, and which bytes the shared table serves and
// for whom. The handler here succeeds at once and is never run: the tests look only at the routes.
runtime::Task<Status> served(IncomingStream&) { co_return Status{}; }

TEST(MessageTableTest, holdsOneRouteAKind) {
  MessageTable table;
  ASSERT_TRUE(table.add(MessageKind::Packet, {Openers::Friends, served}));
  // The second route differs in its openers, so the lookup below shows that the refused add left
  // the first one in place.
  auto again = table.add(MessageKind::Packet, {Openers::Anyone, served});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "kind 10 is served already");
  auto route = table.find(10);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->openers, Openers::Friends);
  for (int byte : {0, 1, 9, 11, 255}) EXPECT_FALSE(table.find(static_cast<std::uint8_t>(byte))) << byte;
}

TEST(MessageTableTest, theModulesOwnKindsAreThereFromTheStart) {
  const struct {
    std::uint8_t byte;
    std::optional<Openers> openers;
  } cases[] = {{0, std::nullopt},       {1, Openers::Anyone},  {2, Openers::Friends}, {3, Openers::Friends},
               {4, Openers::Friends},   {5, Openers::Friends}, {6, Openers::Friends}, {7, Openers::Friends},
               {8, std::nullopt},       {9, std::nullopt},     {255, std::nullopt}};
  for (const auto& c : cases) {
    auto route = message_table().find(c.byte);
    // An unserved byte becomes nullopt, so one comparison covers both presence and openers.
    EXPECT_EQ(route ? std::optional(route->openers) : std::nullopt, c.openers) << int(c.byte);
  }
}

}  // namespace
}  // namespace ostrel::net
