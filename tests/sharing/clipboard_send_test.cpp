/*
 * Drives a paste from a kept draft through clipboard_decide to a text message or a queued file
 * transfer, then checks how the staging folders are cleaned up. For files, the decision stages
 * them in a folder whose marker holds the job's id, and the job's record keeps the staged paths.
 * prune_clipboard_jobs later weighs the marker and the job list to decide which folders go, and
 * run_clipboard_sweep repeats it on a timer. The tests read jobs under the core's lock and let go
 * of it before calling code that takes it again.
 */
#include "sharing/clipboard_send.hpp"
#include "sharing/clipboard_staging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "files/send_list.hpp"
#include "model/friends.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"
#include "net/links.hpp"
#include "sharing/clipboard_fixture.hpp"

namespace ostrel::sharing::testing {
namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The "clip-" folders in the clipboard folder.
std::vector<std::string> staging_folders(const std::filesystem::path& clipboard) {
  // Names are collected without a filter, so an empty result proves that nothing at all was left
  // behind. The error code makes a clipboard folder that doesn't exist an empty list instead of an
  // exception.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(clipboard, ec)) names.push_back(entry.path().filename());
  std::ranges::sort(names);
  return names;
}

class ClipboardSendTest : public ClipboardTest {
 protected:
  std::filesystem::path clipboard() const { return data / CLIPBOARD_DIR; }

  // A draft of "main" for friend 1, as a paste would have kept it; gives its token.
  std::string keep_draft(ClipboardContent content, std::string label = "main", std::uint8_t seed = 1) {
    // The counter gives each draft of a test its own token, so a token from an earlier draft can't
    // match a later one by accident.
    std::string token = "token-" + std::to_string(++drafts_made);
    EXPECT_TRUE(drafts->store(label, Draft{friend_id(seed), token, std::move(content), clock.now() + DRAFT_LIFETIME}));
    return token;
  }
  static ClipboardContent files(std::vector<ClipboardFile> list) { return ClipboardContent{ClipboardContent::Files{std::move(list)}}; }

  Status decide(std::string token, bool send, std::string label = "main", std::uint8_t seed = 1) {
    return finish(clipboard_decide(std::move(label), core, drafts, messages, friend_id(seed).to_text(),
                                   std::move(token), send));
  }
  // The one outgoing job, with the source paths of its record.
  std::pair<std::string, std::vector<std::filesystem::path>> sent_job() {
    auto state = core->lock();
    EXPECT_EQ(state->jobs.size(), 1u);
    // EXPECT_EQ above reports a wrong count but doesn't stop the function, so an empty list or a
    // job without a record must be caught here before it is read.
    if (state->jobs.empty() || !state->jobs[0].record) return {};
    std::vector<std::filesystem::path> paths;
    // The paths are copied out while the lock is held, so callers can go on using them after the
    // state has changed.
    for (const auto& source : std::get<model::SendPayload>(state->jobs[0].record->payload).prepared.sources) {
      paths.push_back(source.path);
    }
    return {state->jobs[0].id(), paths};
  }
  // A "clip-" folder with a marker of `marker` (none: no marker).
  std::filesystem::path staged_with(const std::string& name, std::optional<std::string> marker) {
    std::filesystem::path folder = clipboard() / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.txt") << "a";
    // The marker is written byte for byte with no line end, because the sweep test relies on its
    // exact length and text.
    if (marker) std::ofstream(folder / MARKER_NAME, std::ios::binary) << *marker;
    return folder;
  }

  int drafts_made = 0;
  std::vector<std::string> texts_sent;
  // Stands in for the real message sender: text containing the byte 1 is refused, and other text
  // is recorded unchanged, so a test can tell "refused" from "never called".
  MessageSender messages = [this](model::Core&, const model::EndpointId&, const std::string& text) -> Status {
    if (text.find('\x01') != std::string::npos) return fail("Enter a shorter message without control characters.");
    texts_sent.push_back(text);
    return {};
  };
};

TEST_F(ClipboardSendTest, aDecisionUsesTheDraftOnceAndSendsExactlyIt) {
  // "send" false: a wrong token is refused, the right one drops the draft, a second use is refused.
  std::string token = keep_draft(ClipboardContent{ClipboardContent::Text{"hi"}});
  // The wrong token must not use up the draft, or the right token on the next line would be
  // refused too.
  EXPECT_EQ(decide("wrong", false).error().message, PASTE_AGAIN);
  EXPECT_TRUE(decide(token, false));
  EXPECT_EQ(decide(token, false).error().message, PASTE_AGAIN);
  EXPECT_TRUE(texts_sent.empty());

  // Another friend than the draft's: refused, and the draft stays for its own friend.
  token = keep_draft(ClipboardContent{ClipboardContent::Text{" hi\n"}});
  // Label and token are both right here and only the friend differs, so this refusal comes from
  // the friend check alone.
  EXPECT_EQ(decide(token, true, "main", 2).error().message, PASTE_AGAIN);
  EXPECT_TRUE(decide(token, true));
  // The leading space and the line end must survive: the text goes out as pasted, not trimmed.
  EXPECT_EQ(texts_sent, std::vector<std::string>{" hi\n"});

  // The message's own refusal is the answer.
  token = keep_draft(ClipboardContent{ClipboardContent::Text{"a\x01"}});
  EXPECT_EQ(decide(token, true).error().message, "Enter a shorter message without control characters.");

  // A friend no longer: refused, and the draft is gone.
  token = keep_draft(ClipboardContent{ClipboardContent::Text{"hi"}});
  // The lock is a temporary that ends with this statement, so decide can take it on the next line.
  core->lock()->profile.contacts.erase(friend_id(1));
  EXPECT_EQ(decide(token, true).error().message, net::NOT_A_FRIEND);
  EXPECT_EQ(drafts->size(), 0u);
}

TEST_F(ClipboardSendTest, filesAreStagedPrivatelyAndSentFromTheirFolder) {
  std::string token = keep_draft(files({{std::string(PICTURE_NAME), file_bytes(as_bytes("png bytes"))}}));
  ASSERT_TRUE(decide(token, true));
  auto [id, paths] = sent_job();
  ASSERT_EQ(paths.size(), 1u);
  const std::string folder = paths[0].parent_path().filename();
  // Five characters of "clip-" and six random ones make 11. This is an ASSERT because substr(5)
  // below throws on a name shorter than five characters.
  ASSERT_EQ(folder.size(), 11u) << folder;
  EXPECT_TRUE(folder.starts_with("clip-")) << folder;
  EXPECT_TRUE(std::ranges::all_of(folder.substr(5), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }))
      << folder;
  EXPECT_EQ(paths[0].filename(), PICTURE_NAME);
  // Path comparison is by text, so this holds only if the record keeps the resolved path. A
  // sandbox reached through a link would otherwise give two spellings of one folder.
  EXPECT_EQ(paths[0].parent_path().parent_path(), std::filesystem::canonical(clipboard()));
  EXPECT_EQ(read_text(paths[0]), "png bytes");
  // The job's id in the marker is what ties the folder to its transfer when a sweep looks at it.
  EXPECT_EQ(read_text(paths[0].parent_path() / MARKER_NAME), id);
  // The comparisons are exact: both folders are open to their owner alone (0700), and the file can
  // be read and written by its owner alone (0600).
  EXPECT_EQ(std::filesystem::status(clipboard()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(paths[0].parent_path()).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(paths[0]).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(ClipboardSendTest, aFailedSendLeavesNoStagingFolder) {
  // Two files of one name from different folders: the second is never written over the first.
  std::string token = keep_draft(files({{"a.txt", file_bytes(as_bytes("1"))}, {"a.txt", file_bytes(as_bytes("2"))}}));
  // The first file is already in the staging folder when the second one fails, so the empty list
  // below shows that a half-filled folder is removed as well.
  auto twice = decide(token, true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "File exists");
  EXPECT_TRUE(staging_folders(clipboard()).empty());

  // With 16 transfers active the queue refuses.
  {
    auto state = core->lock();
    // The jobs are put straight into the state, so no transfer runs for them. They belong to
    // friend 2 while the draft is for friend 1, which shows that the limit of 16 counts across
    // friends.
    for (int i = 0; i < 16; ++i) state->jobs.push_back(model::new_job(friend_id(2), "F", files::Manifest{}));
  }
  token = keep_draft(files({{"b.txt", file_bytes(as_bytes("b"))}}));
  auto full = decide(token, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Finish a transfer before starting another.");
  EXPECT_TRUE(staging_folders(clipboard()).empty());
  // Both drafts are used up although neither send succeeded; trying again takes a new paste.
  EXPECT_EQ(drafts->size(), 0u);
}

TEST_F(ClipboardSendTest, theSweepKeepsWhatAJobUsesAndDeletesTheRest) {
  struct Case {
    std::string name;
    std::optional<std::string> marker;
    bool kept;
  };
  std::string active_id;
  {
    auto state = core->lock();
    model::Job job = model::new_job(friend_id(1), "F", files::Manifest{});
    // The id is copied before the job is moved into the list, as the moved-from job can't be
    // relied on afterwards.
    active_id = job.id();
    state->jobs.push_back(std::move(job));
  }
  // Of these, only "clip-dddddd" goes: it has the staging prefix and a marker in the form of an
  // id, yet no job has that id. A marker of 21 or 23 characters, or none at all, doesn't count as
  // proof that the folder is unused, so it stays.
  const Case cases[] = {
      {"clip-aaaaaa", std::string(21, 'a'), true},
      {"clip-bbbbbb", std::string(23, 'b'), true},
      {"clip-cccccc", std::nullopt, true},
      {"clip-dddddd", model::random_id(), false},  // an id no job has
      {"clip-eeeeee", active_id, true},
      {"other", model::random_id(), true},  // not a staging folder
  };
  for (const Case& c : cases) staged_with(c.name, c.marker);
  // A link to a folder is passed over, and so is what it points to.
  staged_with("outside", model::random_id());
  // The link's name has the staging prefix and its target holds the marker of an unknown job, so
  // being a link is all that spares it.
  std::filesystem::create_directory_symlink(clipboard() / "outside", clipboard() / "clip-linked");
  // Links inside a folder that goes: only the links go with it, not a file or folder they name.
  std::filesystem::create_directories(sandbox / "elsewhere" / "folder");
  std::ofstream(sandbox / "elsewhere" / "file.txt") << "kept";
  std::ofstream(sandbox / "elsewhere" / "folder" / "b.txt") << "kept";
  // Deleting "clip-dddddd" meets these links on the way; a delete that followed them would empty
  // the folder outside the clipboard folder.
  std::filesystem::create_symlink(sandbox / "elsewhere" / "file.txt", clipboard() / "clip-dddddd" / "to-file");
  std::filesystem::create_directory_symlink(sandbox / "elsewhere" / "folder", clipboard() / "clip-dddddd" / "to-folder");

  ASSERT_TRUE(prune_clipboard_jobs(*core));
  for (const Case& c : cases) EXPECT_EQ(std::filesystem::exists(clipboard() / c.name), c.kept) << c.name;
  EXPECT_TRUE(std::filesystem::exists(clipboard() / "outside" / "a.txt"));
  EXPECT_EQ(read_text(sandbox / "elsewhere" / "file.txt"), "kept");
  EXPECT_EQ(read_text(sandbox / "elsewhere" / "folder" / "b.txt"), "kept");

  // Once the job ends, the next sweep deletes its folder too.
  core->lock()->jobs[0].view.phase = model::Phase::Done;
  ASSERT_TRUE(prune_clipboard_jobs(*core));
  EXPECT_FALSE(std::filesystem::exists(clipboard() / "clip-eeeeee"));
}

TEST_F(ClipboardSendTest, aLinkedOrMissingClipboardFolderStopsTheSweepQuietly) {
  EXPECT_TRUE(prune_clipboard_jobs(*core)) << "no clipboard folder yet";
  std::filesystem::path elsewhere = sandbox / "elsewhere";
  std::filesystem::create_directories(elsewhere / "clip-zzzzzz");
  // With this marker the folder would be due for deletion, so its survival below shows that the
  // sweep stopped at the link.
  std::ofstream(elsewhere / "clip-zzzzzz" / MARKER_NAME) << model::random_id();
  // This call throws if something already has that name, so the sweep above must not have created
  // the clipboard folder.
  std::filesystem::create_directory_symlink(elsewhere, clipboard());
  auto swept = prune_clipboard_jobs(*core);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message, files::LINK_MESSAGE);
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "clip-zzzzzz"));
  // Staging refuses the link as well.
  auto staged = stage_clipboard_files(clipboard(), {{"a.txt", file_bytes(as_bytes("a"))}});
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, files::LINK_MESSAGE);
}

TEST_F(ClipboardSendTest, theSweepRunsAtOnceThenThirtySecondsAfterEachSweepUntilClosing) {
  std::string token = keep_draft(files({{"a.txt", file_bytes(as_bytes("a"))}}));
  ASSERT_TRUE(decide(token, true));
  auto [id, paths] = sent_job();
  ASSERT_EQ(paths.size(), 1u);
  const std::filesystem::path folder = paths[0].parent_path();
  // Its marker names no job, so its disappearance is the sign that the first sweep has run.
  staged_with("clip-stale1", model::random_id());

  // Polls in real time for up to 30 seconds while the test's own clock stands still, so waiting
  // here never brings a sweep nearer. The condition is called again for the result and must
  // therefore be repeatable.
  auto wait_until = [&](auto done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < limit) {
      rt.run_until_idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  };
  // The transfer waits for a link on a timer of its own; the sweep's pause is the second timer.
  ASSERT_TRUE(wait_until([&] { return clock.pending_timers() == 1; })) << "the transfer waiting for a link";
  // The sweep starts only after the transfer's timer is pending. Otherwise a count of two couldn't
  // be read as the transfer's timer plus the sweep's pause.
  auto sweep = runtime::spawn(rt.executor(), run_clipboard_sweep(core));
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(clipboard() / "clip-stale1"); }));
  ASSERT_TRUE(wait_until([&] { return clock.pending_timers() == 2; })) << "the pause after the first sweep";
  EXPECT_TRUE(std::filesystem::exists(folder)) << "its transfer is active";

  // The transfer ends: its folder goes with the next sweep, 30 s after the last one ended.
  core->lock()->jobs[0].token.cancel();
  ASSERT_TRUE(wait_until([&] { return !core->lock()->jobs[0].active(); }));
  // The pause is known to have begun, so 29 seconds must leave the folder and one more, 30 in all,
  // must remove it.
  clock.advance(std::chrono::seconds(29));
  rt.run_until_idle();
  EXPECT_TRUE(std::filesystem::exists(folder));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(folder); }));

  // Closing ends the task in its pause.
  ASSERT_TRUE(wait_until([&] { return clock.pending_timers() > 0; }));
  // Cancelled only once a timer is pending again, so the task is caught in its pause rather than
  // in the middle of a sweep.
  core->closing.cancel();
  ASSERT_TRUE(wait_until([&] { return sweep.is_finished(); }));
}

// Loads two cores in turn over one data folder. The inner block gives up the first core before the
// second is loaded, and the id and folder are copied out for comparison.
TEST(ClipboardRestartTest, aRestoredWaitingTransferKeepsItsFolder) {
  ostrel::testing::Sandbox sandbox;
  std::filesystem::create_directories(sandbox / "Downloads");
  auto rt = runtime::Runtime::single_threaded();
  auto drafts = std::make_shared<Drafts>();
  std::filesystem::path folder;
  std::string id;
  {
    auto core = *model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    const model::ProfileChange befriend = [](model::Profile& profile) -> Status {
      profile.contacts[friend_id(1)] = model::Contact{"F", model::ContactStatus::Friend, std::nullopt};
      return {};
    };
    ASSERT_TRUE(rt.block_on(model::edit_profile(*core, befriend)));
    // This core is loaded without a test clock, so the draft's expiry is counted from the real
    // one.
    ASSERT_TRUE(drafts->store("main", Draft{friend_id(1), "t", ClipboardContent{ClipboardContent::Files{{{"a.txt", file_bytes(as_bytes("a"))}}}},
                                            runtime::real_clock().now() + DRAFT_LIFETIME}));
    // The draft holds files, so this sender is there only to fill the parameter.
    MessageSender none = [](model::Core&, const model::EndpointId&, const std::string&) { return Status{}; };
    ASSERT_TRUE(rt.block_on(clipboard_decide("main", core, drafts, none, friend_id(1).to_text(), "t", true)));
    auto state = core->lock();
    id = state->jobs.at(0).id();
    folder = std::get<model::SendPayload>(state->jobs.at(0).record->payload).prepared.sources.at(0).path.parent_path();
    core->closing.cancel();
  }
  // Gives tasks of the closing core their chance to end before a second core opens the same data.
  rt.run_until_idle();
  auto restarted = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
  ASSERT_TRUE(restarted) << restarted.error().describe();
  {
    auto state = (*restarted)->lock();
    ASSERT_EQ(state->jobs.size(), 1u);
    EXPECT_EQ(state->jobs[0].id(), id);
    EXPECT_TRUE(state->jobs[0].active());
  }
  // Even a marker that no longer names it: the saved record's source keeps the folder.
  std::ofstream(folder / MARKER_NAME, std::ios::trunc) << model::random_id();
  ASSERT_TRUE(prune_clipboard_jobs(**restarted));
  EXPECT_TRUE(std::filesystem::exists(folder / "a.txt"));
}

}  // namespace
}  // namespace ostrel::sharing::testing
