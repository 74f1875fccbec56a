/*
 * Runs the two invite commands against each other: one installation copies an invite as a link or
 * an emoji code, and the other adds what was pasted. A link carries everything itself, while a
 * code is published as a record at a relay and looked up there, so a core needs its record client
 * set first. Clipboard and URL opener are recording fakes, and the relay is a local test server, a
 * closed port or a server that never answers. The tests check the returned text, the messages and
 * also what stays behind in the profiles, since a failed publication must not leave an invite. The
 * stalled relay has its own fixture with a manual clock.
 */
#include "invite/copy_invite.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/fake_http.hpp"
#include "invite/add_invite.hpp"
#include "invite/emoji.hpp"
#include "invite/record_client.hpp"
#include "model/friends.hpp"
#include "model/invites.hpp"
#include "model/model_fixture.hpp"
#include "p2p/relay_fixture.hpp"
#include "runtime/clock.hpp"

namespace ostrel::invite {
namespace {

using namespace std::chrono_literals;
using model::testing::Installation;

// The log is shared with the fixture, so a test can read what was written even after the handle
// itself is gone. A failing clipboard logs nothing.
class RecordingClipboard final : public ClipboardHandle {
 public:
  explicit RecordingClipboard(std::shared_ptr<std::vector<std::string>> log, bool works)
      : log_(std::move(log)), works_(works) {}
  runtime::Task<bool> set_text(std::string text) override {
    if (works_) log_->push_back(std::move(text));
    co_return works_;
  }
  runtime::Task<std::optional<std::string>> read_text() override { co_return std::nullopt; }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  bool works_;
};

class RecordingOpener final : public UrlOpener {
 public:
  runtime::Task<Status> open_url(std::string url) override {
    // The check comes before the push, so a failed open leaves `urls` as it was.
    if (!works) co_return fail("no handler");
    urls.push_back(std::move(url));
    co_return Status{};
  }
  bool works = true;
  std::vector<std::string> urls;
};

// Two named installations, the invite command's desktop seams, and a runtime on the real clock.
class InviteCommandTest : public ::testing::Test {
 protected:
  InviteCommandTest() {
    alice = alice_home.named("Alice");
    bob = bob_home.named("Bob");
  }

  // Called at most once for a core in a test, before the first code is made or looked up. The
  // options must be valid, because the new client is dereferenced unchecked.
  void use_relay(model::Core& core, p2p::RecordRelayOptions options) {
    EXPECT_TRUE(core.record_client.set(*make_record_client(std::move(options))));
  }

  // Blocks the test's thread until the command has finished, so its effects on the profile and the
  // clipboard can be checked straight after.
  Result<CopiedInvite> copy(std::shared_ptr<model::Core> core, CopyInviteArgs args, std::string window = "main") {
    return runtime.block_on(copy_invite(std::move(window), std::move(core), clipboard, opener, clock, std::move(args)));
  }
  Result<model::EndpointId> add(std::shared_ptr<model::Core> core, std::string text) {
    return runtime.block_on(add_pasted_invite(std::move(core), clock, std::move(text)));
  }
  // The lock is a temporary that lasts to the end of the expression, so the count is read under
  // it.
  static std::size_t invites(model::Core& core) { return core.lock()->profile.invites.size(); }

  Installation alice_home;
  Installation bob_home;
  std::shared_ptr<model::Core> alice;
  std::shared_ptr<model::Core> bob;
  std::shared_ptr<std::vector<std::string>> copied = std::make_shared<std::vector<std::string>>();
  // Read when the guard's factory builds a handle, not when the fixture is built. A test can
  // therefore still switch it off in its body, before the copy.
  bool clipboard_works = true;
  ClipboardGuard clipboard{[this] { return std::make_unique<RecordingClipboard>(copied, clipboard_works); }};
  RecordingOpener opener;
  runtime::RealClock clock;
  // Declared last and so destroyed first, while the clipboard, opener and clock that its tasks
  // refer to still exist.
  runtime::Runtime runtime{2, 2};
};

TEST_F(InviteCommandTest, aCodeMadeByOneProfileIsAddedByAnother) {
  p2p::testing::TestRelay relay;
  use_relay(*alice, relay.client_options());
  use_relay(*bob, relay.client_options());

  auto made = copy(alice, {.emoji = true, .delivery = std::nullopt});
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  EXPECT_TRUE(made->copied);
  EXPECT_EQ(*copied, std::vector<std::string>{made->text});
  ASSERT_TRUE(emoji_decode(made->text).has_value());
  // Decoding ignores spacing, so it alone would not show the layout. Encoding the decoded code
  // again and comparing does.
  EXPECT_EQ(made->text, emoji_encode(*emoji_decode(made->text)));  // four groups of four
  EXPECT_EQ(invites(*alice), 1u);

  auto added = add(bob, made->text);
  ASSERT_TRUE(added.has_value()) << added.error().describe();
  EXPECT_EQ(*added, alice->endpoint_id);
  const auto contact = bob->lock()->profile.contacts.at(alice->endpoint_id);
  EXPECT_EQ(contact.name, "Alice");
  // Adding an invite does not yet make a friend: Bob's side is left waiting as outgoing. It keeps
  // the ticket under which Alice's profile stores the invite.
  EXPECT_EQ(contact.status, model::ContactStatus::Outgoing);
  EXPECT_EQ(contact.ticket, alice->lock()->profile.invites.begin()->first);
}

TEST_F(InviteCommandTest, aLinkGoesToTheClipboardWithoutTheRelay) {
  // No record client is set in this test, so a link that needed the relay would fail here. The
  // spaces and newline added to the paste below must be trimmed.
  auto made = copy(alice, {});
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->text.starts_with("ostrel://add/"));
  EXPECT_TRUE(made->copied);
  EXPECT_EQ(*copied, std::vector<std::string>{made->text});
  auto added = add(bob, "  " + made->text + "\n");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, alice->endpoint_id);
}

TEST_F(InviteCommandTest, aFailedClipboardWriteIsNotAnError) {
  clipboard_works = false;
  auto made = copy(alice, {});
  ASSERT_TRUE(made.has_value());
  EXPECT_FALSE(made->copied);
}

TEST_F(InviteCommandTest, onlyTheMainWindowMayAsk) {
  auto made = copy(alice, {}, "widget-abc");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, OPEN_FRIENDS_LIST);
  // The refusal comes before an invite is made, so the profile is unchanged.
  EXPECT_EQ(invites(*alice), 0u);
}

TEST_F(InviteCommandTest, deliveriesMakeACodeAndHandOverTheInvitation) {
  p2p::testing::TestRelay relay;
  use_relay(*alice, relay.client_options());
  ::setenv("OSTREL_DOWNLOAD_SITE", "https://get.example/", 1);

  // "email" with emoji false: a code is made anyway; the mail carries the invitation.
  auto mailed = copy(alice, {.emoji = false, .delivery = "email"});
  ASSERT_TRUE(mailed.has_value()) << mailed.error().describe();
  EXPECT_TRUE(mailed->copied);
  ASSERT_TRUE(emoji_decode(mailed->text).has_value());
  ASSERT_EQ(opener.urls.size(), 1u);
  EXPECT_EQ(opener.urls[0], mail_link(invitation_text(mailed->text, "https://get.example/")));
  // `copied` in the result is true although nothing reached the clipboard: for a mail it reports
  // that the invitation was handed over.
  EXPECT_TRUE(copied->empty());

  // Another word: the invitation text on the clipboard, the bare code to the page.
  auto texted = copy(alice, {.emoji = true, .delivery = "text"});
  ASSERT_TRUE(texted.has_value());
  ASSERT_TRUE(emoji_decode(texted->text).has_value());
  EXPECT_EQ(*copied, std::vector<std::string>{invitation_text(texted->text, "https://get.example/")});

  // No mail program: the invite stays, the clipboard is untouched.
  opener.works = false;
  auto failed = copy(alice, {.emoji = true, .delivery = "email"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, CANNOT_OPEN_MAIL);
  // One invite from each of the three calls, including the failed one. By then the code is
  // published, so a missing mail program does not revoke it, unlike a failed publication.
  EXPECT_EQ(invites(*alice), 3u);
  EXPECT_EQ(copied->size(), 1u);
  ::unsetenv("OSTREL_DOWNLOAD_SITE");
}

TEST_F(InviteCommandTest, withoutARecordClientNeitherSideTouchesTheNetwork) {
  auto made = copy(alice, {.emoji = true, .delivery = std::nullopt});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, CANNOT_CREATE_CODE);
  EXPECT_EQ(invites(*alice), 0u);  // no invite made
  // The zero code is well formed, so it passes the check of the pasted text and fails at the
  // lookup.
  auto added = add(bob, emoji_encode(EmojiCode{}));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, CODE_NOT_FOUND);
}

TEST_F(InviteCommandTest, aCodeNeverPublishedIsNotFound) {
  p2p::testing::TestRelay relay;
  use_relay(*bob, relay.client_options());
  // The relay works but holds no record for this code. The message is the same as for a relay that
  // cannot be reached.
  auto added = add(bob, emoji_encode(EmojiCode{1, 2, 3}));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, CODE_NOT_FOUND);
}

TEST_F(InviteCommandTest, aRelayThatIsDownFailsBothWaysAndRevokesTheInvite) {
  p2p::RecordRelayOptions down;
  down.address = "http://127.0.0.1:" + std::to_string(ostrel::testing::closed_loopback_port());
  use_relay(*alice, down);
  use_relay(*bob, down);
  auto made = copy(alice, {.emoji = true, .delivery = std::nullopt});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, CANNOT_CREATE_CODE);
  EXPECT_EQ(invites(*alice), 0u);  // revoked
  EXPECT_TRUE(copied->empty());
  auto added = add(bob, emoji_encode(EmojiCode{}));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, CODE_NOT_FOUND);
}

TEST_F(InviteCommandTest, pastedTextThatIsNeitherLinkNorCodeIsRefused) {
  // The link prefix is case-sensitive, and 513 spaces are over the length limit. Bob has no record
  // client, so a text taken for a code would give the not-found message instead.
  for (const std::string& text : std::vector<std::string>{"Ostrel://add/AAAA", "hello", std::string(513, ' ')}) {
    auto added = add(bob, text);
    ASSERT_FALSE(added.has_value()) << text;
    EXPECT_EQ(added.error().message, PASTE_FULL_CODE) << text;
  }
  EXPECT_TRUE(check_pasted_invite(emoji_encode(EmojiCode{})).has_value());
  // This check looks at the form only: `x` is far too short to be a token, yet the text passes.
  EXPECT_TRUE(check_pasted_invite(" ostrel://add/x ").has_value());
}

// A relay that accepts the connection and never answers: the 8 s deadlines run on a manual
// clock, so the test does not wait them out.
class StalledRelayTest : public ::testing::Test {
 protected:
  StalledRelayTest() {
    alice = alice_home.named("Alice");
    p2p::RecordRelayOptions options;
    options.address = stalled.url("");
    EXPECT_TRUE(alice->record_client.set(*make_record_client(options)));
  }

  // Runs `task` until the relay has seen its request; then moves the clock to just before and
  // to the deadline, and gives the result.
  template <class T>
  runtime::ResultOf<T> run_past_deadline(runtime::Task<T> task) {
    auto handle = runtime::spawn(runtime.executor(), std::move(task));
    // The runtime is single-threaded and has not been driven since the spawn, so this count is
    // from before the task's request.
    const int before = stalled.requests();
    // Real sockets need real time, hence the short sleeps. The 5000 rounds bound the wait, so a
    // request that never comes fails the check below instead of hanging.
    for (int i = 0; i < 5000 && stalled.requests() == before; ++i) {
      runtime.run_until_idle();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GT(stalled.requests(), before);
    // The two steps add up to exactly 8000 ms: still running at 7999, finished at 8000. Moving the
    // clock before the request was seen could start the deadline from a later time.
    clock.advance(7999ms);
    EXPECT_FALSE(handle.is_finished());
    clock.advance(1ms);
    for (int i = 0; i < 5000 && !handle.is_finished(); ++i) {
      runtime.run_until_idle();
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(handle.is_finished());
    return runtime.block_on(handle.join());
  }

  ostrel::testing::FakeHttpServer stalled{"", /*stall=*/true};
  Installation alice_home;
  std::shared_ptr<model::Core> alice;
  // The factory gives no clipboard and the opener fails, because these tests end at the deadline,
  // before either would be of use.
  ClipboardGuard clipboard{[] { return nullptr; }};
  struct NoOpener final : UrlOpener {
    runtime::Task<Status> open_url(std::string) override { co_return fail("unused"); }
  } opener;
  runtime::Runtime runtime = runtime::Runtime::single_threaded();
  // Holds a pointer to `runtime`, so it must stay declared after it.
  runtime::ManualClock clock{&runtime};
};

TEST_F(StalledRelayTest, publishingGivesUpAtEightSecondsAndRevokes) {
  auto made = run_past_deadline(copy_invite("main", alice, clipboard, opener, clock, {.emoji = true, .delivery = {}}));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, CANNOT_CREATE_CODE);
  // The invite was made before publishing began, so an empty list shows that the timeout took it
  // back.
  EXPECT_TRUE(alice->lock()->profile.invites.empty());
}

TEST_F(StalledRelayTest, aLookupGivesUpAtEightSeconds) {
  auto added = run_past_deadline(add_pasted_invite(alice, clock, emoji_encode(EmojiCode{9})));
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().message, CODE_NOT_FOUND);
}

TEST(InvitationTextTest, linesAndMailLinkEncoding) {
  EXPECT_EQ(invitation_text("CODE", "https://get.example/"),
            "Join me on Ostrel!\n\nDownload https://get.example/\n\n"
            "Choose Enter invite or Add friend and paste this one-time code:\n\nCODE");
  // A space becomes %20, not `+`, and a real plus becomes %2B. `&` and `=` must be encoded, or
  // they would end the body and start another field. Even `~` is encoded.
  EXPECT_EQ(mail_link("a b\n+c&d=e~"), "mailto:?subject=Join%20me%20on%20Ostrel&body=a%20b%0A%2Bc%26d%3De%7E");
  // UTF-8 bytes are percent-encoded one by one.
  EXPECT_EQ(mail_link("\u2B50"), "mailto:?subject=Join%20me%20on%20Ostrel&body=%E2%AD%90");
}

}  // namespace
}  // namespace ostrel::invite
