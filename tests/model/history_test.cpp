/*
 * Checks that the stored list of finished transfers is read back with its bad entries left out, is
 * written exactly as expected, and stays in step with the job table. Most tests start from one
 * valid JSON entry, change it, write it to history.json and look at the jobs that load_history
 * returns. The others start a Core on the same data folder, where finishing a job or running a
 * history command leads to a write. Tests flush the store before they read a file that a finished
 * job has caused to be written. A folder put in the file's place makes a read or write fail.
 */
#include "model/history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/codecs.hpp"
#include "base/json.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

using json::Json;
using testing::fixture;
using testing::Installation;
using testing::read_text;
using ostrel::testing::run_task;
using testing::seeded_id;
using testing::write_text;

// The id made from one byte, so that entries are easy to tell apart.
std::string id_of(std::uint8_t n) {
  // Sixteen bytes encode to 22 characters, the length an id must have to be loaded.
  Bytes bytes(16, 0);
  bytes[0] = n;
  bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return base::base64url_encode(bytes);
}

// A valid stored entry: a done outgoing transfer of one file.
Json entry(const std::string& id) {
  // Has to stay valid in full: the tests change a member or two of it and take the result as the
  // effect of that change alone.
  Json e = Json::object();
  e["id"] = id;
  e["shared"] = id;
  e["note"] = "";
  e["hours"] = 12;
  e["expires"] = nullptr;
  e["paused"] = false;
  e["peer"] = seeded_id(1).to_text();
  e["name"] = "Bo";
  e["incoming"] = false;
  e["items"] = 1;
  e["names"] = Json::array({"a.png"});
  e["folders"] = Json::array({false});
  e["count"] = 1;
  e["size"] = 5;
  e["progress"] = 5;
  e["phase"] = "done";
  e["error"] = nullptr;
  e["finished"] = 1700000000;
  e["path"] = nullptr;
  return e;
}

// Dereferences the result directly, so the value must be one that can be dumped.
std::string dump(const Json& value) { return *json::dump_compact(value); }

// Text that does not parse marks the test as failed but still gives an empty array, so the caller
// can go on to its own checks.
Json parse_strict_array(const std::string& text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed && parsed->is_array());
  return parsed ? *parsed : Json::array();
}

// Gives each test its own Installation, with the data folder made beforehand so that files can be
// put there before any Core exists. Calling load again replaces the file, so one test can try many
// contents in turn.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(home_.data()); }
  std::vector<Job> load(const Json& entries) {
    write_text(home_.data() / "history.json", dump(entries));
    return load_history(home_.data());
  }
  Installation home_;
};

TEST_F(HistoryTest, keepsTheNewestHundredAndTheLaterOfTwoEqualIds) {
  Json entries = Json::array();
  // Entries are stored oldest first. Of the ids 0 to 149 the first fifty go, which leaves 50 at
  // the front and 149 at the back.
  for (int i = 0; i < 150; ++i) entries.push_back(entry(id_of(static_cast<std::uint8_t>(i))));
  auto jobs = load(entries);
  ASSERT_EQ(jobs.size(), 100u);
  EXPECT_EQ(jobs.front().view.id, id_of(50));
  EXPECT_EQ(jobs.back().view.id, id_of(149));
  auto rewritten = parse_strict_array(*write_history(jobs));
  EXPECT_EQ(rewritten.size(), 100u);

  // Two entries with one id must not become two jobs; the note tells which of them was kept.
  Json twice = Json::array({entry(id_of(1)), entry(id_of(1))});
  twice[1]["note"] = "later";
  auto kept = load(twice);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].view.note, "later");
}

// Each case spoils a valid entry and puts it after a good one. The good one must still load, so a
// bad entry costs only itself and not the whole file.
TEST_F(HistoryTest, skipsEntriesThatAreNotFinishedTransfers) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
  };
  // The 16 characters of the second case are well-formed base64url but decode to 12 bytes, not 16.
  // Phase names are matched by case, so "Done" is unknown. Where a path is the subject, the entry
  // is also made incoming, so that the path is not out of place merely because the transfer was
  // outgoing.
  const Case cases[] = {
      {"id of 21 characters", [](Json& e) { e["id"] = id_of(9).substr(0, 21); }},
      {"id of 12 bytes", [](Json& e) { e["id"] = "AAAAAAAAAAAAAAAA"; }},
      {"id with stray bits", [](Json& e) { e["id"] = "AAAAAAAAAAAAAAAAAAAAAB"; }},
      {"phase receiving", [](Json& e) { e["phase"] = "receiving"; }},
      {"unknown phase", [](Json& e) { e["phase"] = "Done"; }},
      {"no finished time", [](Json& e) { e.erase("finished"); }},
      {"two names", [](Json& e) { e["names"] = Json::array({"a", "b"}); }},
      {"no items", [](Json& e) { e["items"] = 0; }},
      {"failed with a path", [](Json& e) {
         e["phase"] = "failed";
         e["incoming"] = true;
         e["path"] = "/in/a.png";
       }},
      {"relative path", [](Json& e) {
         e["incoming"] = true;
         e["path"] = "in/a.png";
       }},
      {"path naming no file", [](Json& e) {
         e["incoming"] = true;
         e["path"] = "/in/..";
       }},
      {"not an object", [](Json& e) { e = Json::array(); }},
      {"missing peer", [](Json& e) { e.erase("peer"); }},
  };
  for (const auto& c : cases) {
    Json bad = entry(id_of(9));
    c.change(bad);
    auto jobs = load(Json::array({entry(id_of(1)), bad}));
    ASSERT_EQ(jobs.size(), 1u) << c.what;
    EXPECT_EQ(jobs[0].view.id, id_of(1)) << c.what;
  }
  // A saved folder written with a separator at its end still names that folder.
  Json folder = entry(id_of(9));
  folder["incoming"] = true;
  folder["path"] = "/in/f/";
  EXPECT_EQ(load(Json::array({folder})).size(), 1u);
}

// Missing optional members do not cost the entry: hours falls back to 12, the value a new job has
// too, and the note to empty text. Speed and images are ignored even when stored, and an unknown
// member does no harm.
TEST_F(HistoryTest, fillsMissingMembersAndIgnoresSpeedAndImages) {
  Json e = entry(id_of(1));
  e.erase("hours");
  e.erase("note");
  e.erase("shared");
  e["speed"] = 99;
  e["images"] = Json::array({Json::array({0, "a.png"})});
  e["extra"] = true;
  auto jobs = load(Json::array({e}));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].view.hours, 12);
  EXPECT_EQ(jobs[0].view.note, "");
  EXPECT_FALSE(jobs[0].view.shared);
  EXPECT_FALSE(jobs[0].view.speed);
  EXPECT_TRUE(jobs[0].view.images.empty());
  // A loaded job starts with a token of its own that nobody has cancelled.
  EXPECT_FALSE(jobs[0].token.is_cancelled());
}

TEST_F(HistoryTest, readsSixteenMebibytesAndNotOneByteMore) {
  std::string text = dump(Json::array({entry(id_of(1))}));
  // Spaces after the array are still valid JSON, so the padding changes the size and nothing else.
  // At the limit the entry loads; with one more space the file counts as too large and nothing
  // does.
  text.resize(MAX_HISTORY_FILE, ' ');
  write_text(home_.data() / "history.json", text);
  EXPECT_EQ(load_history(home_.data()).size(), 1u);
  text.push_back(' ');
  write_text(home_.data() / "history.json", text);
  EXPECT_TRUE(load_history(home_.data()).empty());
}

TEST_F(HistoryTest, aFolderALinkOrGarbageLoadsAsEmpty) {
  const std::string valid = dump(Json::array({entry(id_of(1))}));
  // The link's target holds a valid entry, so an empty result shows that the link was refused
  // rather than followed to a bad file.
  write_text(home_.data() / "real.json", valid);
  ASSERT_EQ(::symlink("real.json", (home_.data() / "history.json").c_str()), 0);
  EXPECT_TRUE(load_history(home_.data()).empty());
  // Removes the link itself and leaves its target, which frees the name for the folder.
  std::filesystem::remove(home_.data() / "history.json");
  std::filesystem::create_directory(home_.data() / "history.json");
  EXPECT_TRUE(load_history(home_.data()).empty());
  std::filesystem::remove(home_.data() / "history.json");
  // A fault in the text as a whole loses the whole list, unlike a bad entry, which is skipped
  // alone. Even one character after a valid array is enough.
  for (const std::string& bad : {valid + "x", std::string("{}"), std::string("[1,")}) {
    write_text(home_.data() / "history.json", bad);
    EXPECT_TRUE(load_history(home_.data()).empty()) << bad;
  }
}

// An unreadable history.json used to start an empty history silently and be overwritten by the
// next finished job, losing every entry in it. It is moved aside first and reported once; what
// the reader leaves alone (a folder, a link) is not touched.
TEST_F(HistoryTest, anUnreadableFileIsKeptAsDamagedAndReportedOnce) {
  std::string oversized = dump(Json::array({entry(id_of(1))}));
  oversized.resize(MAX_HISTORY_FILE + 1, ' ');
  struct Case {
    const char* what;
    std::string text;  // empty: a folder in the file's place
    bool set_aside;
  };
  const Case cases[] = {
      {"garbage after the array", dump(Json::array({entry(id_of(1))})) + "x", true},
      {"not an array", "{}", true},
      {"cut short", "[1,", true},
      {"one byte over 16 MiB", oversized, true},
      {"a folder", "", false},
  };
  const auto file = home_.data() / "history.json";
  const auto damaged = home_.data() / "history.json.damaged";
  for (const auto& c : cases) {
    // Clears what the case before left under this name, whether a file or a folder.
    std::filesystem::remove_all(file);
    // An older damaged file is already there, so setting a file aside must replace it, while the
    // folder case must leave it as it was.
    write_text(damaged, "an older damaged file");
    if (c.text.empty()) {
      std::filesystem::create_directory(file);
    } else {
      write_text(file, c.text);
    }
    // Empties the recorder, so that the count below covers this start only.
    home_.recorder.take();
    auto core = home_.load();
    ASSERT_TRUE(core) << c.what;
    EXPECT_TRUE((*core)->lock()->jobs.empty()) << c.what;
    EXPECT_EQ(read_text(damaged), c.set_aside ? c.text : "an older damaged file") << c.what;
    EXPECT_EQ(home_.recorder.count<event::Notice>(), c.set_aside ? 1u : 0u) << c.what;
    if (!c.set_aside) continue;
    EXPECT_FALSE(std::filesystem::exists(file)) << c.what;

    // The next finished job writes a new history beside it; the next start says nothing more.
    Job job = new_job(seeded_id(1), "Bo", files::Manifest{{{"a.txt", 1}}});
    // Copied before the job is moved into the table.
    const std::string id = job.view.id;
    (*core)->lock()->jobs.push_back(std::move(job));
    finish_job(**core, id, Outcome::done());
    (*core)->store().flush();
    // One entry, from the job just finished: the damaged content was not merged back into the new
    // file.
    EXPECT_EQ(load_history(home_.data()).size(), 1u) << c.what;
    EXPECT_EQ(read_text(damaged), c.text) << c.what;
    home_.recorder.take();
    ASSERT_TRUE(home_.load());
    EXPECT_EQ(home_.recorder.count<event::Notice>(), 0u) << c.what;
  }
}

TEST_F(HistoryTest, keepsOnlyImageItemsThatBelongToTheEntry) {
  // A done incoming entry of 3 items saved in /in/batch.
  Json incoming = entry(id_of(1));
  incoming["incoming"] = true;
  incoming["items"] = 3;
  incoming["path"] = "/in/batch";
  // Of the five pairs only the first is kept. The second lies outside /in/batch, the third repeats
  // item 0, the fourth is not an image, and item 5 does not exist in an entry of three items.
  incoming["sources"] = Json::array({Json::array({0, "/in/batch/a.png"}), Json::array({1, "/elsewhere/b.png"}),
                                     Json::array({0, "/in/batch/again.png"}), Json::array({2, "/in/batch/c.txt"}),
                                     Json::array({5, "/in/batch/d.png"})});
  // A done outgoing entry keeps any absolute image path below its items.
  Json outgoing = entry(id_of(2));
  outgoing["items"] = 2;
  // The extension matches in capitals too; the relative path is dropped.
  outgoing["sources"] = Json::array({Json::array({1, "/home/ann/x.JPG"}), Json::array({0, "rel.png"})});
  // A done incoming single image uses its saved file; the stored pairs are ignored.
  Json single = entry(id_of(3));
  single["incoming"] = true;
  single["path"] = "/in/pic.webp";
  single["names"] = Json::array({"pic.webp"});
  // Differs from the entry's path on purpose, so the result tells which of the two was used.
  single["sources"] = Json::array({Json::array({0, "/other.png"})});
  // A done incoming single folder has none.
  Json folder = entry(id_of(4));
  folder["incoming"] = true;
  folder["path"] = "/in/Photos";
  folder["names"] = Json::array({"Photos"});
  // Marks the one item as a folder, which is why its saved path gives no image.
  folder["folders"] = Json::array({true});
  // A failed entry has none.
  Json failed = entry(id_of(5));
  failed["phase"] = "failed";
  failed["sources"] = Json::array({Json::array({0, "/home/ann/a.png"})});

  auto jobs = load(Json::array({incoming, outgoing, single, folder, failed}));
  ASSERT_EQ(jobs.size(), 5u);
  using Pairs = std::vector<ItemPath>;
  EXPECT_EQ(jobs[0].sources, (Pairs{{0, "/in/batch/a.png"}}));
  EXPECT_EQ(jobs[1].sources, (Pairs{{1, "/home/ann/x.JPG"}}));
  EXPECT_EQ(jobs[2].sources, (Pairs{{0, "/in/pic.webp"}}));
  EXPECT_EQ(jobs[2].location, std::filesystem::path("/in/pic.webp"));
  EXPECT_TRUE(jobs[3].sources.empty());
  EXPECT_TRUE(jobs[4].sources.empty());
}

// The text is compared with a stored fixture, so a change in member order, spacing or escaping
// fails here. Loading that text and writing it again must give the same bytes, which shows that
// reading loses nothing that writing puts in.
TEST_F(HistoryTest, isWrittenExactly) {
  Job received;
  received.view = JobView{};
  received.view.id = id_of(1);
  received.view.shared = "sharedIdOfThePeer00000";
  // Quotes, a line break and a two-byte character put the escaping to the test.
  received.view.note = "for \"you\"\n\xC3\xA9";
  received.view.hours = 24;
  received.view.expires = 1700086400;
  received.view.peer = seeded_id(1).to_text();
  received.view.name = "Bo";
  received.view.incoming = true;
  received.view.items = 1;
  received.view.names = {"pic.png"};
  received.view.folders = {false};
  received.view.count = 1;
  // The largest 64-bit value. It must pass through JSON as an integer, since a double holds whole
  // numbers exactly only up to 2^53 and would change it.
  received.view.size = 18446744073709551615ull;
  received.view.progress = 18446744073709551615ull;
  received.view.phase = Phase::Done;
  received.view.finished = 1700000000;
  received.view.path = "/home/ann/Downloads/pic.png";
  received.sources = {{0, "/home/ann/Downloads/pic.png"}};

  Job sent;
  sent.agent = AgentRequest{"req-1", "f1ng3r"};
  sent.view.id = id_of(2);
  sent.view.peer = seeded_id(2).to_text();
  sent.view.name = "Cy";
  sent.view.items = 2;
  // Two items but one name: a finished entry keeps a single name, and the loader refuses an entry
  // with two.
  sent.view.names = {"a"};
  sent.view.folders = {true};
  sent.view.count = 3;
  sent.view.size = 30;
  sent.view.progress = 7;
  sent.view.phase = Phase::Failed;
  sent.view.error = "deadline has elapsed";
  sent.view.finished = 1700000001;

  // Stands between the two finished jobs and must not be written. The loader skips entries that
  // are not finished, so if it were, the round trip below could not return the same text.
  Job active;
  active.view.id = id_of(3);
  active.view.phase = Phase::Sending;

  // The jobs are moved in one by one, because an initializer list would have to copy them.
  const std::vector<Job> jobs = [&] {
    std::vector<Job> list;
    list.push_back(std::move(received));
    list.push_back(std::move(active));
    list.push_back(std::move(sent));
    return list;
  }();
  auto written = write_history(jobs);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, fixture("history.json"));
  write_text(home_.data() / "history.json", *written);
  EXPECT_EQ(*write_history(load_history(home_.data())), *written);

  // Leaving one out, and a path that is not UTF-8 failing the whole write.
  EXPECT_EQ(write_history(jobs, id_of(1))->find(id_of(1)), std::string::npos);
  std::vector<Job> bad;
  bad.push_back(Job{});
  bad[0].view.phase = Phase::Done;
  bad[0].view.path = "/in/\xFF";
  EXPECT_FALSE(write_history(bad));
}

// The commands write the file first and touch the table only when that succeeds, so a failed write
// leaves the user's list as it was and not emptied on screen but still full on disk.
TEST(HistoryCommandsTest, writeFirstAndChangeTheTableOnlyOnSuccess) {
  Installation home;
  auto core = home.named("Ann");
  // Puts the job straight into the table in the phase wanted, without going through add_job.
  auto add = [&](Phase phase) {
    Job job = new_job(seeded_id(1), "Bo", files::Manifest{{{"a.png", 1}}});
    job.view.phase = phase;
    std::string id = job.view.id;
    core->lock()->jobs.push_back(std::move(job));
    return id;
  };
  const std::string active = add(Phase::Sending);
  const std::string kept = add(Phase::Queued);
  const std::string dismissed = add(Phase::Queued);
  finish_job(*core, kept, Outcome::done());
  finish_job(*core, dismissed, Outcome::declined());

  // An active job and an unknown id are refused with different messages, before anything is
  // removed.
  EXPECT_EQ(run_task(remove_history_entry(*core, active)).error().message, "This transfer is still active.");
  EXPECT_EQ(run_task(remove_history_entry(*core, "nope")).error().message, "This entry is no longer in history.");
  ASSERT_TRUE(run_task(remove_history_entry(*core, dismissed)));
  // The file holds the one finished job left, while the table holds that one and the active job.
  EXPECT_EQ(load_history(home.data()).size(), 1u);
  EXPECT_EQ(core->lock()->jobs.size(), 2u);

  // A folder in the file's place makes the writes fail: nothing changes.
  const std::string before = read_text(home.data() / "history.json");
  std::filesystem::rename(home.data() / "history.json", home.data() / "saved.json");
  // The entry inside keeps the folder from being empty, so it cannot be removed or replaced as an
  // empty folder could.
  std::filesystem::create_directories(home.data() / "history.json" / "blocker");
  auto refused = run_task(clear_history(*core));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Couldn't clear transfer history.");
  // The message is for the user; what went wrong underneath is kept in the causes.
  EXPECT_FALSE(refused.error().causes.empty());
  EXPECT_EQ(run_task(remove_history_entry(*core, kept)).error().message, "Couldn't remove this entry from history.");
  EXPECT_EQ(core->lock()->jobs.size(), 2u);
  std::filesystem::remove_all(home.data() / "history.json");

  ASSERT_TRUE(run_task(clear_history(*core)));
  // Clearing writes an empty array and does not delete the file. The active job was never in it
  // and stays in the table.
  EXPECT_EQ(read_text(home.data() / "history.json"), "[]");
  auto state = core->lock();
  ASSERT_EQ(state->jobs.size(), 1u);
  EXPECT_EQ(state->jobs[0].view.id, active);
}

}  // namespace
}  // namespace ostrel::model
