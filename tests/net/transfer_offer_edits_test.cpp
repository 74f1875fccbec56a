/*
 * Checks edits to an outgoing offer that hasn't started, and the helpers that word an offer, limit
 * its previews and list its folder entries. EditFixture puts one job into a Core's table; the edit
 * tests run set_note or set_expiry on it to completion and then look at both the record's meta and
 * the job's view, which have to agree. Refused and failed edits must leave the earlier values
 * standing. Tests that spoil a job in several ways build a new fixture for each way, because
 * nothing undoes the change.
 */
#include "net/offer_edits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "model/helpers.hpp"
#include "model/outbox/record.hpp"
#include "support/run_task.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

using testing::run_task;

struct EditFixture {
  testing::Sandbox dir;
  std::shared_ptr<model::Core> core;
  std::string id;

  EditFixture() {
    // Edits save the job's record under this folder; FailedSaveRestoresTheMeta removes it to make
    // the save fail.
    std::filesystem::create_directories(dir.path() / model::TRANSFERS_DIR);
    core = std::make_shared<model::Core>(dir.path(), crypto::generate_key_pair(), std::nullopt,
                                         [](model::CoreEvent) {}, model::CoreState{}, nullptr, nullptr);
    files::Manifest manifest{{files::Entry{"a.txt", 1}}};
    model::Job job = model::new_job(model::EndpointId{}, "Ana", manifest);
    id = job.id();
    // "old" and 12 hours are what refused edits must leave in place. The offered time is empty, so
    // no expiry is running until a test sets one.
    model::Meta meta{id, "old", 12, std::nullopt};
    // Brings the view in line with the meta, so that both show "old" before the first edit.
    model::set_job_meta(meta, job);
    job.record = model::Record{id, model::EndpointId{}, std::nullopt, meta, false, model::SendPayload{}, std::nullopt};
    core->lock()->jobs.push_back(std::move(job));
  }
  // The lock is released on return, so use the reference only while no task is running, and not
  // after jobs have been added or removed.
  model::Job& job() { return core->lock()->jobs.front(); }
};

TEST(OfferEdits, NoteIsTrimmedAndBadNotesLeaveTheOldOne) {
  EditFixture fx;
  ASSERT_TRUE(run_task(set_note(*fx.core, fx.id, "  one\r\ntwo \t")).has_value());
  EXPECT_EQ(fx.job().view.note, "one\ntwo");
  EXPECT_EQ(fx.job().record->meta.note, "one\ntwo");

  // The "\r\n" above was turned into "\n", but a lone "\r" is refused, as are a control character,
  // the right-to-left override U+202E and 501 characters. The one message covers all four.
  for (std::string bad : {std::string("a\rb"), std::string("a\x01"), std::string("a\u202E"), std::string(501, 'x')}) {
    auto refused = run_task(set_note(*fx.core, fx.id, bad));
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().message, "Use up to 500 characters for a note.");
    EXPECT_EQ(fx.job().record->meta.note, "one\ntwo");
    EXPECT_EQ(fx.job().view.note, "one\ntwo");
  }
  // 500 two-byte characters make 1000 bytes in UTF-8 and still pass: the limit counts characters,
  // not bytes.
  std::string wide;
  for (int i = 0; i < 500; ++i) wide += "\u00e9";
  EXPECT_TRUE(run_task(set_note(*fx.core, fx.id, wide)).has_value());
}

TEST(OfferEdits, ExpiryCountsFromTheFirstOffer) {
  EditFixture fx;
  // 2 is refused although 0, 1 and 24 are accepted below, so the hours are a set of choices and
  // not a range.
  auto bad = run_task(set_expiry(*fx.core, fx.id, 2));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Invalid expiry.");
  EXPECT_EQ(fx.job().record->meta.hours, 12);

  const std::uint64_t now = model::unix_now();
  // Offered two hours ago: 24 hours then end at now + 79200 seconds, not at now + 86400.
  fx.job().record->meta.offered = now - 7200;
  ASSERT_TRUE(run_task(set_expiry(*fx.core, fx.id, 24)).has_value());
  EXPECT_EQ(fx.job().view.expires, now - 7200 + 24 * 3600);
  // Zero hours means that the offer has no expiry, so the view's value is cleared.
  ASSERT_TRUE(run_task(set_expiry(*fx.core, fx.id, 0)).has_value());
  EXPECT_FALSE(fx.job().view.expires.has_value());
  // One hour from the first offer is now - 3600, already past. This edit still succeeds; the one
  // after it meets a lapsed offer and is refused.
  ASSERT_TRUE(run_task(set_expiry(*fx.core, fx.id, 1)).has_value()) << "lapses at once";
  auto lapsed = run_task(set_expiry(*fx.core, fx.id, 24));
  ASSERT_FALSE(lapsed.has_value());
  EXPECT_EQ(lapsed.error().message, "Offer expired.");
}

TEST(OfferEdits, OnlyUnstartedOutgoingOffersChange) {
  struct Case {
    const char* what;
    void (*spoil)(model::Job&);
    std::string_view message;
  };
  const Case cases[] = {
      {"incoming", [](model::Job& j) { j.view.incoming = true; }, OFFER_GONE},
      {"sending", [](model::Job& j) { j.view.phase = model::Phase::Sending; }, OFFER_GONE},
      {"cancelled", [](model::Job& j) { j.token.cancel(); }, OFFER_GONE},
      {"accepted", [](model::Job& j) { j.record->accepted = true; }, ALREADY_STARTED},
      {"no record", [](model::Job& j) { j.record.reset(); }, ALREADY_STARTED},
      {"old peer", [](model::Job& j) { j.view.shared.reset(); }, NOTES_NEED_UPDATE},
  };
  for (const auto& c : cases) {
    EditFixture fx;
    c.spoil(fx.job());
    auto refused = run_task(set_note(*fx.core, fx.id, "new"));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
    // Looks at the view and not the record, since the "no record" case has none left.
    EXPECT_EQ(fx.job().view.note, "old") << c.what;
  }
  // The same state as "old peer", but the note equals the current one, so there is no change that
  // the peer would have to understand.
  EditFixture fx;
  fx.job().view.shared.reset();
  EXPECT_TRUE(run_task(set_note(*fx.core, fx.id, "old")).has_value()) << "an unchanged note goes on";
  EXPECT_FALSE(run_task(set_note(*fx.core, "unknown", "x")).has_value());
}

TEST(OfferEdits, FailedSaveRestoresTheMeta) {
  EditFixture fx;
  // The save fails after the note has been accepted as valid, so both copies must go back to
  // "old".
  std::filesystem::remove_all(fx.dir.path() / model::TRANSFERS_DIR);
  EXPECT_FALSE(run_task(set_note(*fx.core, fx.id, "new")).has_value());
  EXPECT_EQ(fx.job().record->meta.note, "old");
  EXPECT_EQ(fx.job().view.note, "old");
}

TEST(OfferText, WordsTheOffer) {
  // The folder flags run parallel to the names and choose the noun: one folder, one file, "items"
  // for a mixture, "files" when there are no folders. Ten names give a body of just the first two.
  struct Case {
    std::vector<std::string> names;
    std::vector<bool> folders;
    std::string title;
    std::string body;
  };
  const Case cases[] = {
      {{"Photos"}, {true}, "Ana wants to send you a folder", "Photos"},
      {{"a.txt"}, {false}, "Ana wants to send you a file", "a.txt"},
      {{"Photos", "a.txt"}, {true, false}, "Ana wants to send you 2 items", "Photos, a.txt"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, std::vector<bool>(10, false), "Ana wants to send you 10 files", "a, b"},
  };
  for (const auto& c : cases) {
    model::Job job;
    job.view.id = "job";
    job.view.name = "Ana";
    job.view.items = c.names.size();
    job.view.names = c.names;
    job.view.folders = c.folders;
    auto notify = offer_text(job);
    EXPECT_EQ(notify.title, c.title);
    EXPECT_EQ(notify.body, c.body);
    // Cancelling the notification's token must not reach the job's own, or dismissing a notice
    // would end the transfer.
    notify.token.cancel();
    EXPECT_FALSE(job.token.is_cancelled());
  }
}

TEST(CheckPreviews, CountsAndLengths) {
  auto pairs = [](std::size_t n, std::string text) {
    return std::vector<gallery::PreviewPair>(n, gallery::PreviewPair{0, std::move(text)});
  };
  EXPECT_FALSE(check_previews({}));
  EXPECT_FALSE(check_previews(pairs(7, "AAAA")));
  EXPECT_TRUE(check_previews(pairs(6, "AAAA")));
  // As base64, 87,384 characters with two padding signs decode to 87,384 / 4 * 3 - 2 = 65,536
  // bytes, the largest preview accepted. The next line has the same length but one padding sign,
  // so it decodes to 65,537 and is refused.
  EXPECT_TRUE(check_previews(pairs(1, std::string(87'382, 'A') + "==")));
  EXPECT_FALSE(check_previews(pairs(1, std::string(87'383, 'A') + "=")));
  EXPECT_FALSE(check_previews(pairs(1, "")));
}

TEST(ListOfferEntries, OnlyAWaitingFolderOffer) {
  EditFixture fx;
  auto [sender, receiver] = runtime::oneshot<bool>();
  {
    // Held for this block only, because list_offer_entries needs the job table of the same Core.
    auto state = fx.core->lock();
    auto& job = state->jobs.front();
    job.view.incoming = true;
    job.view.phase = model::Phase::Incoming;
    // A held answer sender marks the offer as still waiting; once it is reset below, the listing
    // is refused even though the entries are there.
    job.answer = std::move(sender);
  }
  auto plain = list_offer_entries(*fx.core, fx.id);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().message, "This folder offer is no longer available.");
  // Without entries the offer counts as no folder offer. A folder's entry has no size, a file's
  // has one.
  fx.job().entries = std::vector<files::Entry>{{"Photos", std::nullopt}, {"Photos/a.jpg", 3}};
  auto listed = list_offer_entries(*fx.core, fx.id);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 2u);
  fx.job().answer.reset();
  EXPECT_FALSE(list_offer_entries(*fx.core, fx.id).has_value()) << "answered";
}

}  // namespace
}  // namespace ostrel::net
