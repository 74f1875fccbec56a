/*
 * Tests which finished transfers yield an image path and what a request to reveal a download
 * passes to the launcher. The fixture puts hand-made jobs straight into a Core's job list, and the
 * functions under test look them up by id. A recording launcher takes the place of the desktop, so
 * the results are compared as "show" or "open" lines. Failures must carry their message and launch
 * nothing.
 */
#include "model/downloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/jobs.hpp"
#include "model_fixture.hpp"
#include "support/recording_launcher.hpp"

namespace ostrel::model {
namespace {

namespace fs = std::filesystem;
using testing::Installation;
using testing::seeded_id;
using testing::write_text;

// Gives the entries the listed names in order, so an item index in a test is the position in this
// list.
files::Manifest manifest_of(std::initializer_list<const char*> names) {
  files::Manifest manifest;
  for (const char* name : names) manifest.entries.push_back({name, 1});
  return manifest;
}

using ostrel::testing::RecordingLauncher;

// Holds one Core on a fresh home for each test. Jobs go in directly, without any transfer running.
class DownloadsTest : public ::testing::Test {
 protected:
  // Adds a job with the id `id` in `phase`, received into `location` when incoming.
  Job& add(std::string id, bool incoming, Phase phase, std::initializer_list<const char*> names,
           std::optional<fs::path> location = std::nullopt) {
    Job job = new_job(seeded_id(1), "Bo", manifest_of(names));
    job.view.id = std::move(id);
    job.view.incoming = incoming;
    job.view.phase = phase;
    job.location = std::move(location);
    // The lock ends with this function, but the returned reference outlives it. Tests use it at
    // once to fill in sources or folders, before the code under test runs.
    auto state = core_->lock();
    state->jobs.push_back(std::move(job));
    return state->jobs.back();
  }
  // Each call has its own launcher, so the returned lines belong to that call alone. Without
  // `result` the reveal must succeed; with it the caller judges the status.
  std::vector<std::string> reveal(const std::optional<std::string>& id, bool previous, Status* result = nullptr) {
    RecordingLauncher launcher;
    Status shown = reveal_download(*core_, id, previous, launcher);
    if (result) *result = shown;
    else EXPECT_TRUE(shown) << shown.error().describe();
    return launcher.calls;
  }

  Installation home_;
  // Declared after home_, because the initialiser loads from it.
  std::shared_ptr<Core> core_ = *home_.load();
};

// Sources pair an item index with a path. An image needs a done job, an index within the manifest
// and a source for that index.
TEST_F(DownloadsTest, onlyADoneTransferGivesItsImage) {
  add("still", true, Phase::Receiving, {"a.png"}).sources = {{0, "/in/receiving.png"}};
  add("same", true, Phase::Failed, {"a.png"}).sources = {{0, "/in/failed.png"}};
  add("same", true, Phase::Done, {"a.png"}, "/in/a.png").sources = {{0, "/in/a.png"}};
  add("sent", false, Phase::Done, {"b.txt", "c.jpg"}).sources = {{1, "/home/ann/c.jpg"}};
  add("short", false, Phase::Done, {"d.png"}).sources = {{1, "/home/ann/beyond.png"}};

  EXPECT_EQ(finished_job_image(*core_, "still", 0), std::nullopt);
  // The first job with the id that is done, even after one in another phase.
  EXPECT_EQ(finished_job_image(*core_, "same", 0), fs::path("/in/a.png"));
  EXPECT_EQ(finished_job_image(*core_, "sent", 1), fs::path("/home/ann/c.jpg"));
  // Item 0 is "b.txt", a job entry without a source; only item 1 has one.
  EXPECT_EQ(finished_job_image(*core_, "sent", 0), std::nullopt);
  // An index equal to the number of items names no item.
  EXPECT_EQ(finished_job_image(*core_, "short", 1), std::nullopt);
  EXPECT_EQ(finished_job_image(*core_, "unknown", 0), std::nullopt);
}

// A single file is shown inside its folder, while several items or a received folder are opened
// directly. The targets are created on disk first, since a missing folder is an error.
TEST_F(DownloadsTest, aDownloadShowsWhereItWasSaved) {
  const fs::path downloads = home_.downloads();
  write_text(downloads / "one.txt", "x");
  fs::create_directories(downloads / "Ostrel files");
  fs::create_directories(downloads / "Album");
  add("file", true, Phase::Done, {"one.txt"}, downloads / "one.txt");
  add("three", true, Phase::Done, {"a", "b", "c"}, downloads / "Ostrel files");
  Job& folder = add("folder", true, Phase::Done, {"Album"}, downloads / "Album");
  // Marks the one entry as a folder. The job "file" has one entry too, but without this mark.
  folder.view.folders = std::vector<bool>{true};

  EXPECT_EQ(reveal("file", false), std::vector<std::string>{"show " + (downloads / "one.txt").string()});
  // With an id, previous changes nothing.
  EXPECT_EQ(reveal("file", true), std::vector<std::string>{"show " + (downloads / "one.txt").string()});
  EXPECT_EQ(reveal("three", false), std::vector<std::string>{"open " + (downloads / "Ostrel files/").string()});
  EXPECT_EQ(reveal("folder", false), std::vector<std::string>{"open " + (downloads / "Album/").string()});
  // Appending an empty path adds a trailing separator, so the expected line ends in a slash.
  EXPECT_EQ(reveal(std::nullopt, false), std::vector<std::string>{"open " + (downloads / "").string()});

  // The earlier download folder is known from the start that finds it.
  fs::create_directories(downloads / EARLIER_DOWNLOADS);
  // Replaces the Core, and the jobs added above go with the old one. The request below therefore
  // uses no id.
  core_ = *home_.load();
  EXPECT_EQ(reveal(std::nullopt, true),
            std::vector<std::string>{"open " + (downloads / EARLIER_DOWNLOADS / "").string()});
}

TEST_F(DownloadsTest, aDownloadThatCannotBeShownSaysWhy) {
  const fs::path downloads = home_.downloads();
  add("sent", false, Phase::Done, {"a.txt"});
  add("failed", true, Phase::Failed, {"a.txt"});
  add("nowhere", true, Phase::Done, {"a.txt"});
  // The folder "lost" is never created, so the job has a location but nothing there can be opened.
  add("gone", true, Phase::Done, {"a.txt"}, downloads / "lost" / "a.txt");
  struct Case {
    std::optional<std::string> id;
    bool previous;
    std::string message;
  };
  // Outgoing, unfinished and unknown jobs share one message. A done incoming job gets further and
  // fails on its location: none recorded, or a folder that is gone.
  const Case cases[] = {
      {"sent", false, std::string(DOWNLOAD_NOT_IN_HISTORY)},
      {"failed", false, std::string(DOWNLOAD_NOT_IN_HISTORY)},
      {"unknown", false, std::string(DOWNLOAD_NOT_IN_HISTORY)},
      {"nowhere", false, std::string(NO_DOWNLOAD_LOCATION)},
      {"gone", false, std::string(gallery::FOLDER_UNAVAILABLE)},
      {std::nullopt, true, std::string(NO_EARLIER_DOWNLOADS)},
  };
  for (const Case& c : cases) {
    Status shown;
    EXPECT_TRUE(reveal(c.id, c.previous, &shown).empty()) << c.message;
    ASSERT_FALSE(shown) << c.message;
    EXPECT_EQ(shown.error().message, c.message);
  }
}

}  // namespace
}  // namespace ostrel::model
