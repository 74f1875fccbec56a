/*
 * Covers invites and friend requests between two profiles, the text checks on pasted links, the
 * exact form of friends.json and edits to a profile. Operations are tasks that run_task drives to
 * the end, and the tests then compare the locked in-memory profile with the file on disk. Both
 * must agree after a success, and neither may change after a failed write. Invite expiry depends
 * on a clock that the fixture fixes.
 */
#include "model/friends.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/codecs.hpp"
#include "model/invites.hpp"
#include "model/helpers.hpp"
#include "model/profile.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

using testing::FileSizeLimit;
using testing::fixture;
using testing::Installation;
using testing::read_text;
using testing::seeded_id;

constexpr std::uint64_t NOW = 1'700'000'000;

// A link with the given token bytes.
std::string link_of(const Bytes& token) { return std::string(INVITE_PREFIX) + base::base64url_encode(token); }

// Encodes a token as the inviter's 32-byte key, the secret and then the name, 48 bytes plus the
// name in all. The fixed secret makes equal arguments give equal links.
Bytes token_of(const EndpointId& inviter, std::string_view name) {
  InviteToken token;
  token.inviter = inviter;
  token.secret.fill(7);
  token.name = std::string(name);
  return token.encode();
}

// Two independent profiles, each with its own home, under one fixed clock. The clock comes first
// so that it is in force before either Core is loaded.
class InviteTest : public ::testing::Test {
 protected:
  base::ScopedClockOverride clock_{NOW};
  Installation ann_home_, bo_home_;
  std::shared_ptr<Core> ann_ = ann_home_.named("Ann");
  std::shared_ptr<Core> bo_ = bo_home_.named("Bo");
};

TEST_F(InviteTest, aLinkMadeByOneProfileMakesAnOutgoingContactInTheOther) {
  auto link = ostrel::testing::run_task(create_invite(*ann_));
  ASSERT_TRUE(link) << link.error().describe();
  ASSERT_TRUE(link->starts_with("ostrel://add/"));
  std::string secret;
  {
    auto state = ann_->lock();
    ASSERT_EQ(state->profile.invites.size(), 1u);
    // Invites are keyed by the secret's text, with the expiry time as the value. The same text
    // must turn up as the ticket of Bo's contact.
    secret = state->profile.invites.begin()->first;
    EXPECT_EQ(state->profile.invites.begin()->second, NOW + INVITE_LIFETIME);
  }

  // Pasted with white space around it, and through the earlier prefix.
  auto added = ostrel::testing::run_task(add_friend(*bo_, "  \n" + *link + "\r\n "));
  ASSERT_TRUE(added) << added.error().describe();
  EXPECT_EQ(*added, ann_->endpoint_id);
  const Contact expected{"Ann", ContactStatus::Outgoing, secret};
  EXPECT_EQ(bo_->lock()->profile.contacts.at(ann_->endpoint_id), expected);
  // The request has to reach the file too, or it would be lost at the next start.
  auto stored = read_profile(read_text(bo_home_.data() / "friends.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->contacts.at(ann_->endpoint_id), expected);

  // A newer invite of the same person replaces the ticket of the outgoing request.
  auto second = ostrel::testing::run_task(create_invite(*ann_));
  ASSERT_TRUE(second);
  // Swaps the prefix and keeps the token, so links shared under the earlier scheme still work.
  const std::string earlier = "emberquail://add/" + second->substr(INVITE_PREFIX.size());
  ASSERT_TRUE(ostrel::testing::run_task(add_friend(*bo_, earlier)));
  EXPECT_NE(bo_->lock()->profile.contacts.at(ann_->endpoint_id).ticket, secret);
  EXPECT_GE(bo_home_.recorder.count<event::Change>(), 3u);
}

// Damages a good link in one way at a time. Faults in the encoding or the key give the incomplete
// message, while a token that decodes but has a bad name gives the name message.
TEST_F(InviteTest, refusesBadLinksWithTheirMessages) {
  const EndpointId ann = ann_->endpoint_id;
  const std::string good = link_of(token_of(ann, "Ann"));
  // The 52-byte token leaves one byte in its last group, so "==" is the correct standard padding.
  // It is refused all the same.
  const std::string padded = link_of(token_of(ann, "Anna")) + "==";
  std::string plus = good;
  // The prefix takes 13 characters, so position 20 lies inside the token. '+' belongs to standard
  // base64, not to the URL alphabet.
  plus[20] = '+';
  std::string stray = link_of(token_of(ann, "Anna"));  // 52 bytes: last character has spare bits
  // The token ends in 'a' (0x61), whose last two bits and four zero bits encode as 'Q'. 'B' is
  // 000001, which sets a spare bit. Accepting it would let several texts stand for one token.
  stray.back() = stray.back() == 'B' ? 'C' : 'B';
  Bytes bad_utf8 = token_of(ann, "Ann");
  // The name is last in the token, and 0xFF never occurs in UTF-8.
  bad_utf8.back() = 0xFF;
  Bytes short_token = token_of(ann, "A");
  // A one-letter name gives 49 bytes. Cutting one leaves 48, with no room for a name.
  short_token.pop_back();
  Bytes not_a_point = token_of(ann, "Ann");
  // Overwrites the inviter's key with bytes that are no curve point.
  std::fill(not_a_point.begin(), not_a_point.begin() + 32, 0xFF);
  std::string name_32x4;
  for (int i = 0; i < 32; ++i) name_32x4 += "\xF0\x9F\x98\x80";

  const std::string incomplete(INCOMPLETE_INVITE);
  struct Case {
    const char* what;
    std::string text;
    std::string message;  // empty: accepted
  };
  // "too long" is a good link filled up to 513 characters with spaces. Trimming would rescue it,
  // so the length of the text as pasted is what counts.
  const Case cases[] = {
      {"padding", padded, incomplete},
      {"plus sign", plus, incomplete},
      {"stray bits", stray, incomplete},
      {"capital prefix", "Ostrel://add/" + good.substr(13), incomplete},
      {"prefix only", "ostrel://add/", incomplete},
      {"short token", link_of(short_token), incomplete},
      {"not a key", link_of(not_a_point), incomplete},
      {"bad name bytes", link_of(bad_utf8), incomplete},
      {"too long", good + std::string(513 - good.size(), ' '), incomplete},
      {"name of 33", link_of(token_of(ann, std::string(33, 'a'))), std::string(NAME_MESSAGE)},
      {"line feed in name", link_of(token_of(ann, "A\nnn")), std::string(NAME_MESSAGE)},
      {"own invite", link_of(token_of(bo_->endpoint_id, "Bo")),
       "That's your own invite. Send it to a friend."},
      {"32 four-byte characters", link_of(token_of(ann, name_32x4)), ""},
  };
  for (const auto& c : cases) {
    auto added = ostrel::testing::run_task(add_friend(*bo_, c.text));
    if (c.message.empty()) {
      EXPECT_TRUE(added) << c.what << ": " << added.error().message;
    } else {
      ASSERT_FALSE(added) << c.what;
      EXPECT_EQ(added.error().message, c.message) << c.what;
    }
  }
  // The limit of 32 counts characters, not bytes. This name takes 128 bytes, so the token has 176,
  // and unpadded base64 turns those into 58 * 4 + 3 = 235 characters after the 13 of the prefix.
  EXPECT_EQ(link_of(token_of(ann, name_32x4)).size(), 13u + 235u);
}

TEST_F(InviteTest, refusesFriendsAndPendingRequestsAndAnUnnamedProfile) {
  const std::string link = *ostrel::testing::run_task(create_invite(*ann_));
  const EndpointId ann = ann_->endpoint_id;
  struct Case {
    std::optional<ContactStatus> existing;
    std::string message;
  };
  // Outgoing is absent because a second invite from the same person is accepted and replaces the
  // ticket.
  const Case cases[] = {
      {ContactStatus::Friend, "You're already friends."},
      {ContactStatus::Incoming, "This person has already sent you a request."},
  };
  for (const auto& c : cases) {
    // Overwrites the contact for each case. The same link can serve throughout, since a refused
    // request leaves the contact as it was.
    ASSERT_TRUE(ostrel::testing::run_task(edit_profile(*bo_, [&](Profile& p) -> Status {
      p.contacts[ann] = Contact{"Ann", *c.existing, std::nullopt};
      return {};
    })));
    auto added = ostrel::testing::run_task(add_friend(*bo_, link));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message, c.message);
    EXPECT_EQ(bo_->lock()->profile.contacts.at(ann).status, *c.existing);
  }

  // A freshly loaded profile has no name yet. Both directions need one, because the other side is
  // shown it.
  Installation nameless_home;
  auto nameless = *nameless_home.load();
  auto added = ostrel::testing::run_task(add_friend(*nameless, link));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message, NAME_MESSAGE);
  auto invite = ostrel::testing::run_task(create_invite(*nameless));
  ASSERT_FALSE(invite);
  EXPECT_EQ(invite.error().message, NAME_MESSAGE);
}

TEST_F(InviteTest, theHundredAndFirstInviteWaitsForAnExpiredOne) {
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ostrel::testing::run_task(create_invite(*ann_))) << i;
  auto refused = ostrel::testing::run_task(create_invite(*ann_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Too many unused invites. Try again later.");

  // One second later the first invite's expiry equals now: expired, removed, and room is made.
  {
    auto state = ann_->lock();
    // Brings the expiry of one invite forward. The other 99 keep NOW + INVITE_LIFETIME and stay
    // valid when the clock moves.
    state->profile.invites.begin()->second = NOW + 1;
  }
  clock_.set_unix(NOW + 1);
  // An expiry equal to the current time already counts as expired; one second later does not.
  EXPECT_TRUE(expired_invite(NOW + 1));
  EXPECT_FALSE(expired_invite(NOW + 2));
  ASSERT_TRUE(ostrel::testing::run_task(create_invite(*ann_)));
  // One expired invite went and one new one came, so the total is back at 100.
  EXPECT_EQ(ann_->lock()->profile.invites.size(), 100u);
}

// This check looks at prefix and length but does not decode the token, so it passes links that
// add_friend would refuse.
TEST(InviteTextTest, acceptsLinksAndLeavesTheRestToTheEmojiCheck) {
  EXPECT_TRUE(check_invite_text("  ostrel://add/x\n"));
  EXPECT_TRUE(check_invite_text("emberquail://add/"));
  const std::string paste = "Paste the full 16-emoji code or an invite link.";
  EXPECT_EQ(check_invite_text("Ostrel://add/abc").error().message, paste);
  // 13 + 500 is 513 characters, one of the lengths add_friend refuses as well.
  EXPECT_EQ(check_invite_text("ostrel://add/" + std::string(500, 'a')).error().message, paste);
  // Text without a known prefix goes to the check passed in, and its error comes back unchanged.
  EXPECT_EQ(check_invite_text("code", [](std::string_view) -> Status { return fail("emoji"); })
                .error()
                .message,
            "emoji");
  EXPECT_EQ(strip_invite_prefix(" ostrel://add/abc "), "abc");
  EXPECT_EQ(strip_invite_prefix("emberquail://add/abc"), "abc");
  EXPECT_EQ(strip_invite_prefix("ostrel://add/"), "");
  // With one slash the prefix does not match. nullopt means no prefix was found, as opposed to a
  // prefix with nothing after it.
  EXPECT_EQ(strip_invite_prefix("ostrel:/add/abc"), std::nullopt);
}

// Compares the output byte for byte with a fixture, so a change in spacing, member order or
// escaping fails here. The names hold quotes and a two-byte character to cover escaping.
TEST(FriendsFileTest, isWrittenExactlyWithSortedContactsAndATicketAlways) {
  Profile profile;
  profile.name = "Ann";
  profile.downloads = "/home/ann/Downloads";
  profile.downloads_migrated = true;
  profile.invites["zzzzzzzzzzzzzzzzzzzzzw"] = 1700604800;
  profile.invites["AAAAAAAAAAAAAAAAAAAAAA"] = 1700604801;
  // Added out of order; the file lists them by id.
  profile.contacts[seeded_id(3)] = Contact{"Cy \"C\"", ContactStatus::Incoming, std::nullopt};
  profile.contacts[seeded_id(2)] = Contact{"Bo", ContactStatus::Outgoing, "BBBBBBBBBBBBBBBBBBBBBA"};
  profile.contacts[seeded_id(1)] = Contact{"Dee \xC3\xA9", ContactStatus::Friend, std::nullopt};
  auto written = write_profile(profile);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, fixture("friends.json"));

  auto read = read_profile(*written);
  ASSERT_TRUE(read);
  // Reading the text back must give an equal profile, so nothing is lost on the way to disk.
  EXPECT_EQ(*read, profile);

  Profile empty;
  empty.downloads = "/d";
  EXPECT_EQ(*write_profile(empty),
            "{\n  \"name\": \"\",\n  \"downloads\": \"/d\",\n  \"downloads_migrated\": false,\n"
            "  \"invites\": {},\n  \"contacts\": {}\n}");
  // Extra members are ignored; a missing "ticket" reads as none.
  auto extra = read_profile(R"({"name":"","downloads":"/d","invites":{},"contacts":{},"x":1})");
  EXPECT_TRUE(extra);
}

class FriendsTest : public ::testing::Test {
 protected:
  // Goes through edit_profile and not the locked state, so friends.json is written too. A failed
  // assertion here leaves only this helper, not the calling test.
  void add_contact(const EndpointId& id, ContactStatus status) {
    ASSERT_TRUE(ostrel::testing::run_task(edit_profile(*core_, [&](Profile& p) -> Status {
      p.contacts[id] = Contact{"Pat", status, std::nullopt};
      return {};
    })));
  }
  Installation home_;
  std::shared_ptr<Core> core_ = home_.named("Ann");
};

TEST_F(FriendsTest, setNameTrimsAndAFailedWriteKeepsTheOldName) {
  ASSERT_TRUE(ostrel::testing::run_task(set_name(*core_, "  Ann  ")));
  EXPECT_EQ(core_->lock()->profile.name, "Ann");
  // 34 characters trim to 32 and pass, whereas 33 without spaces are refused. The length is judged
  // after trimming.
  ASSERT_TRUE(ostrel::testing::run_task(set_name(*core_, " " + std::string(32, 'x') + " ")));
  EXPECT_EQ(ostrel::testing::run_task(set_name(*core_, std::string(33, 'x'))).error().message, NAME_MESSAGE);

  const std::string before = read_text(home_.data() / "friends.json");
  {
    // Eight bytes cannot hold the profile, so the write fails. The new name must then show up
    // neither in memory nor on disk.
    FileSizeLimit limit(8);
    auto renamed = ostrel::testing::run_task(set_name(*core_, "Bea"));
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().message, SAVE_MESSAGE);
  }
  EXPECT_EQ(core_->lock()->profile.name, std::string(32, 'x'));
  EXPECT_EQ(read_text(home_.data() / "friends.json"), before);
}

TEST_F(FriendsTest, refusesADownloadFolderThatIsNotUtf8) {
  // The folder is stored in a JSON file, which has to be UTF-8, and the byte 0xFF cannot be
  // written there.
  auto refused = ostrel::testing::run_task(set_downloads(*core_, "/home/\xFF"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This folder's name can't be saved. Choose another folder.");
  ASSERT_TRUE(ostrel::testing::run_task(set_downloads(*core_, "/srv/in")));
  EXPECT_EQ(core_->lock()->profile.downloads, "/srv/in");
}

TEST_F(FriendsTest, acceptsOnlyAPendingIncomingRequest) {
  add_contact(seeded_id(1), ContactStatus::Incoming);
  add_contact(seeded_id(2), ContactStatus::Outgoing);
  add_contact(seeded_id(3), ContactStatus::Friend);
  ASSERT_TRUE(ostrel::testing::run_task(accept_request(*core_, seeded_id(1))));
  EXPECT_EQ(core_->lock()->profile.contacts.at(seeded_id(1)).status, ContactStatus::Friend);
  // Seed 1 became a friend just above, 2 is outgoing, 3 was a friend already and 4 is unknown.
  // Accepting the same request twice is therefore refused.
  for (std::uint8_t seed : {1, 2, 3, 4}) {
    auto again = ostrel::testing::run_task(accept_request(*core_, seeded_id(seed)));
    ASSERT_FALSE(again) << int(seed);
    EXPECT_EQ(again.error().message, "This request is no longer available.");
  }
}

TEST_F(FriendsTest, removingAStrangerRewritesTheSameFile) {
  add_contact(seeded_id(1), ContactStatus::Friend);
  const std::string before = read_text(home_.data() / "friends.json");
  // With the file gone, its return proves that a write took place even though the removal changed
  // no contact.
  std::filesystem::remove(home_.data() / "friends.json");
  ASSERT_TRUE(ostrel::testing::run_task(remove_friend(*core_, seeded_id(2))));
  EXPECT_EQ(read_text(home_.data() / "friends.json"), before);
  ASSERT_TRUE(ostrel::testing::run_task(remove_friend(*core_, seeded_id(1))));
  EXPECT_TRUE(core_->lock()->profile.contacts.empty());
}

}  // namespace
}  // namespace ostrel::model
