/*
 * Exercises loading a Core from a data folder on disk: a first start, a restart, damaged or
 * unreadable files, the download folder migration and failed writes. The tests prepare files in a
 * temporary Installation, call load, then compare the returned state or error with what is on disk
 * afterwards. A refused load must leave the stored files as they were. The lock test covers the
 * rule that one thread takes the main lock once and raises events only after releasing it.
 */
#include "model/core.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/profile.hpp"
#include "model_fixture.hpp"

namespace ostrel::model {
namespace {

using testing::FileSizeLimit;
using testing::Installation;
using testing::read_text;
using testing::seeded_id;
using testing::write_text;

// Uses lstat, so a symbolic link is not followed to its target. The mask 0777 drops the file type
// bits, which lets callers compare with plain permissions such as 0600.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Loads the same home twice. The first load writes a 32-byte identity but no friends.json, and the
// second must read that identity back and not make another.
TEST(LoadCoreTest, startsAnEmptyFolderWithANewIdentityAndKeepsIt) {
  Installation home;
  auto first = home.load();
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(std::filesystem::file_size(home.data() / "identity"), 32u);
  EXPECT_FALSE(std::filesystem::exists(home.data() / "friends.json"));
  EXPECT_EQ(mode_of(home.data()), 0700u);
  EXPECT_EQ(mode_of(home.data() / "identity"), 0600u);
  {
    auto state = (*first)->lock();
    EXPECT_EQ(state->profile.name, "");
    EXPECT_EQ(state->profile.downloads, home.downloads());
    EXPECT_TRUE(state->profile.downloads_migrated);
  }
  EXPECT_FALSE((*first)->previous);
  const EndpointId id = (*first)->endpoint_id;

  // The earlier folder appears between the two loads, so the first Core has no previous folder and
  // the second one finds it.
  std::filesystem::create_directories(home.downloads() / "EmberQuail");
  auto second = home.load();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->endpoint_id, id);
  EXPECT_EQ((*second)->previous, home.downloads() / "EmberQuail");
}

// The checked build catches the two misuses of the main lock that would deadlock: an event
// raised while it is held (the sink may call back into Core) and a second lock on one thread.
TEST(CoreLockTest, anEventUnderTheLockOrALockTakenTwiceIsCaught) {
#ifdef NDEBUG
  // Skipping returns from the test here. Without assertions, the second lock below would hang and
  // not abort.
  GTEST_SKIP() << "the assertions are off in this build";
#endif
  Installation home;
  auto core = home.load();
  ASSERT_TRUE(core) << core.error().describe();
  // EXPECT_DEATH runs its block in a child process, so the lock taken there is not held in this
  // one. The text must match the assertion's output, which means that renaming holds_lock breaks
  // both checks.
  EXPECT_DEATH(
      {
        auto state = (*core)->lock();
        (*core)->changed();
      },
      "holds_lock");
  EXPECT_DEATH(
      {
        auto state = (*core)->lock();
        auto again = (*core)->lock();
      },
      "holds_lock");
  auto state = (*core)->lock();
  EXPECT_TRUE((*core)->holds_lock());
  state.unlock();
  EXPECT_FALSE((*core)->holds_lock());
}

// Lengths of 31 and 33 bytes bracket the valid 32. A friends list without an identity is an error,
// unlike an empty folder: a new identity would not be the one the saved friends know.
TEST(LoadCoreTest, refusesBadStoredFilesWithTheirMessagesAndTouchesNothing) {
  const std::string profile = R"({"name":"Ann","downloads":"/d","invites":{},"contacts":{}})";
  struct Case {
    const char* what;
    std::string identity;  // empty: no identity file
    std::string friends;   // empty: no friends.json
    std::string message;
  };
  const Case cases[] = {
      {"identity of 31 bytes", std::string(31, 'k'), "", "Invalid identity file."},
      {"identity of 33 bytes", std::string(33, 'k'), "", "Invalid identity file."},
      {"identity missing", "", profile, "Your saved identity is missing."},
      {"damaged friends list", std::string(32, 'k'), "{\"name\":", "Couldn't read your friends list."},
      {"status with a capital", std::string(32, 'k'),
       R"({"name":"","downloads":"/d","invites":{},"contacts":{")" + seeded_id(1).to_text() +
           R"(":{"name":"Bo","status":"Friend"}}})",
       "Couldn't read your friends list."},
      {"member given twice", std::string(32, 'k'),
       R"({"name":"a","name":"b","downloads":"/d","invites":{},"contacts":{}})",
       "Couldn't read your friends list."},
  };
  for (const auto& c : cases) {
    Installation home;
    std::filesystem::create_directories(home.data());
    // An empty string writes no file, so this table cannot express a file of zero bytes.
    if (!c.identity.empty()) write_text(home.data() / "identity", c.identity);
    if (!c.friends.empty()) write_text(home.data() / "friends.json", c.friends);
    auto core = home.load();
    ASSERT_FALSE(core) << c.what;
    EXPECT_EQ(core.error().message, c.message) << c.what;
    // Also shows that the missing identity was not quietly replaced by a new one.
    EXPECT_EQ(std::filesystem::exists(home.data() / "identity"), !c.identity.empty()) << c.what;
    if (!c.identity.empty()) {
      EXPECT_EQ(read_text(home.data() / "identity"), c.identity);
    }
    if (!c.friends.empty()) {
      EXPECT_EQ(read_text(home.data() / "friends.json"), c.friends);
    }
  }
}

// A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
// here. The load has to return an error of kind System and not wait.
TEST(LoadCoreTest, anUnreadableFriendsListGivesTheSystemErrorWithoutHanging) {
  Installation home;
  std::filesystem::create_directories(home.data());
  write_text(home.data() / "identity", std::string(32, 'k'));
  ASSERT_EQ(::mkfifo((home.data() / "friends.json").c_str(), 0600), 0);
  auto core = home.load();
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind, ErrorKind::System);
}

TEST(LoadCoreTest, migratesTheEarlierDownloadFolderOnce) {
  Installation home;
  const auto earlier = (home.downloads() / "EmberQuail").string();
  struct Case {
    std::string stored;
    std::string migrated_flag;  // the member as written, or nothing
    std::filesystem::path expected;
  };
  // The stored folder changes only when it is the earlier default and the flag is not yet true.
  // With the flag true, the same path counts as the user's choice and stays.
  const Case cases[] = {
      {earlier, R"("downloads_migrated":false,)", home.downloads()},
      {earlier, "", home.downloads()},  // missing counts as false
      {"/elsewhere", R"("downloads_migrated":false,)", "/elsewhere"},
      {earlier, R"("downloads_migrated":true,)", earlier},  // already handled: kept
      {earlier + "/", R"("downloads_migrated":false,)", home.downloads()},  // was missed
  };
  for (const auto& c : cases) {
    // The cases share one home, so the data folder is emptied first. Otherwise a case would start
    // from the file the previous one migrated.
    std::filesystem::remove_all(home.data());
    std::filesystem::create_directories(home.data());
    write_text(home.data() / "identity", std::string(32, 'k'));
    // The flag text brings its own trailing comma, so leaving it out still gives valid JSON.
    write_text(home.data() / "friends.json", R"({"name":"Ann","downloads":")" + c.stored + "\"," +
                                                 c.migrated_flag + R"("invites":{},"contacts":{}})");
    auto core = home.load();
    ASSERT_TRUE(core) << core.error().describe();
    EXPECT_EQ((*core)->lock()->profile.downloads, c.expected) << c.stored;
    // Reads the file again, since a migration kept only in memory would run at the next start too.
    auto stored = read_profile(read_text(home.data() / "friends.json"));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->downloads_migrated);
    EXPECT_EQ(stored->downloads, c.expected);
  }
}

// A data folder that already existed kept whatever permissions it had; it holds the identity.
TEST(LoadCoreTest, anExistingDataFolderIsMadePrivate) {
  Installation home;
  std::filesystem::create_directories(home.data());
  // An explicit chmod sets exactly 0755, whereas the mode from create_directories depends on the
  // umask.
  ASSERT_EQ(::chmod(home.data().c_str(), 0755), 0);
  ASSERT_TRUE(home.load());
  EXPECT_EQ(mode_of(home.data()), 0700u);
}

TEST(LoadCoreTest, aFailedMigrationWriteStopsTheStartAndKeepsTheFile) {
  Installation home;
  std::filesystem::create_directories(home.data());
  write_text(home.data() / "identity", std::string(32, 'k'));
  // Has no downloads_migrated member, so the load must write the file even though "/d" itself
  // stays.
  const std::string stored = R"({"name":"Ann","downloads":"/d","invites":{},"contacts":{}})";
  write_text(home.data() / "friends.json", stored);
  Result<std::shared_ptr<Core>> core;
  {
    // The limit covers the load alone and ends before the checks. The old file must survive whole,
    // not cut off at 16 bytes.
    FileSizeLimit limit(16);
    core = home.load();
  }
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().message, "Couldn't update the download folder.");
  EXPECT_EQ(read_text(home.data() / "friends.json"), stored);
}

TEST(LoadCoreTest, aNewIdentityThatCannotBeWrittenStopsTheStart) {
  Installation home;
  std::filesystem::create_directories(home.data());
  Result<std::shared_ptr<Core>> core;
  {
    FileSizeLimit limit(16);
    core = home.load();
  }
  ASSERT_FALSE(core);
  EXPECT_EQ(core.error().kind, ErrorKind::System);
  // A partial identity left behind would make the next start fail with "Invalid identity file.",
  // as any file that is not 32 bytes long does.
  EXPECT_FALSE(std::filesystem::exists(home.data() / "identity"));
}

}  // namespace
}  // namespace ostrel::model
