/*
 * Checks how picked files and folders become a manifest plus a list of sources, and how those
 * sources are reopened later. The tests build real files, links and FIFOs under a sandbox, pass
 * the picks to prepare_send_list, then compare manifest paths, source paths or the exact error
 * message. Folders appear in the manifest but bring no source, so the two lists differ in length
 * and index. The remaining tests cover hard links, renaming without replacing, and the numbering
 * of names, the last of which needs no disk.
 */
#include "files/send_list.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/sandbox.hpp"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;

// Expected both when too many paths are picked and when a folder walk finds too many items.
constexpr const char* TOO_MANY = "Send at most 10,000 items at a time.";

void write_file(const fs::path& path, std::string_view content = "x") {
  // The temporary stream is closed at the end of this statement, so the content is on file before
  // a test prepares or measures it.
  std::ofstream(path, std::ios::binary) << content;
}

// Success becomes "ok", so one string comparison covers both outcomes and a failed check prints
// the message that came instead.
std::string message_of(const auto& result) { return result ? std::string("ok") : result.error().message; }

std::vector<std::string> paths_of(const Prepared& prepared) {
  std::vector<std::string> out;
  for (const auto& entry : prepared.manifest.entries) out.push_back(entry.path);
  return out;
}

// GoogleTest builds a new fixture object for each test, so tests share no box and can reuse names
// such as "top" or "Docs".
class SendListTest : public ::testing::Test {
 protected:
  Result<Prepared> prepare(std::vector<fs::path> paths) { return prepare_send_list(paths); }
  testing::Sandbox box;
};

TEST_F(SendListTest, refusesTheCountBeforeReadingTheDisk) {
  EXPECT_EQ(message_of(prepare({})), "Choose between 1 and 10,000 files and folders.");
  // One path above the limit, and none of them exists. Reading the disk first would give the
  // "Can't access" message instead, so TOO_MANY proves that the count is checked earlier.
  std::vector<fs::path> many(10'001, box / "missing");
  EXPECT_EQ(message_of(prepare(many)), TOO_MANY);
}

TEST_F(SendListTest, numbersTopLevelNamesThatCollideIgnoringCase) {
  // Each pick gets its own parent, because one directory can't hold two entries both called
  // "Photos".
  for (auto dir : {"a", "b", "c", "d", "e", "f", "g"}) fs::create_directory(box / dir);
  write_file(box / "a/report.pdf");
  write_file(box / "b/Report.pdf");
  fs::create_directory(box / "c/Photos");
  fs::create_directory(box / "d/Photos");
  fs::create_directory(box / "e/photos");
  write_file(box / "f/\xC3\x84rger.txt");  // Ärger.txt and ärger.txt differ beyond ASCII
  write_file(box / "g/\xC3\xA4rger.txt");
  auto prepared = prepare({box / "a/report.pdf", box / "b/Report.pdf", box / "c/Photos", box / "d/Photos",
                           box / "e/photos", box / "f/\xC3\x84rger.txt", box / "g/\xC3\xA4rger.txt"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  // A name keeps its own spelling and gets a number by its place among the equal ones: "photos" is
  // third after two "Photos", hence "photos (3)". For files the number goes before the extension.
  EXPECT_EQ(paths_of(*prepared), (std::vector<std::string>{"report.pdf", "Report (2).pdf", "Photos", "Photos (2)",
                                                           "photos (3)", "\xC3\x84rger.txt",
                                                           "\xC3\xA4rger (2).txt"}));
  // Seven picks give four sources, since the three folders are empty. Numbering changes only the
  // manifest name; the source still points to Report.pdf on disk.
  ASSERT_EQ(prepared->sources.size(), 4u);
  EXPECT_EQ(prepared->sources[1].path, fs::canonical(box / "b/Report.pdf"));
}

TEST_F(SendListTest, walksAFolderDepthFirstWithCanonicalSources) {
  fs::create_directories(box / "real/top/sub");
  fs::create_directory(box / "real/top/empty");
  write_file(box / "real/top/sub/f.txt", "hello");
  fs::create_directory_symlink(box / "real", box / "via");  // a link above the pick is resolved
  auto prepared = prepare({box / "via/top"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  auto paths = paths_of(*prepared);
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_EQ(paths[0], "top");
  // Searched for rather than indexed, because the order of the siblings "sub" and "empty" is not
  // fixed by this test.
  auto sub = std::find(paths.begin(), paths.end(), "top/sub");
  ASSERT_NE(sub, paths.end());
  EXPECT_EQ(*(sub + 1), "top/sub/f.txt");  // contents come right after their folder
  ASSERT_EQ(prepared->sources.size(), 1u);
  EXPECT_EQ(prepared->sources[0].path, fs::canonical(box / "real/top/sub/f.txt"));
  // The file's entry follows its folder's, so the index of "top/sub" plus one finds it; "hello" is
  // 5 bytes.
  EXPECT_EQ(prepared->manifest.entries[static_cast<std::size_t>(sub - paths.begin()) + 1].bytes, 5u);
  EXPECT_TRUE(validate_prepared(*prepared));
}

TEST_F(SendListTest, picksFromOneFolderHaveCanonicalSources) {
  fs::create_directories(box / "real/inner");
  for (auto name : {"one.txt", "two.txt", "inner/three.txt"}) write_file(box / "real" / name);
  fs::create_directory_symlink(box / "real", box / "via");
  fs::create_directory_symlink(box / "real/inner", box / "real/in");
  // The picks reach one real folder in different ways: through one link, through two links in a
  // row, and through a "." part. Only parents are links here; a pick that is itself a link is
  // refused.
  auto prepared = prepare({box / "via/one.txt", box / "via/two.txt", box / "via/in/three.txt", box / "real/./inner"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(paths_of(*prepared),
            (std::vector<std::string>{"one.txt", "two.txt", "three.txt", "inner", "inner/three.txt"}));
  const fs::path real = fs::canonical(box / "real");
  // three.txt is listed twice, once as its own pick and once as content of "inner". The manifest
  // paths differ, so neither is dropped.
  const std::vector<fs::path> expected{real / "one.txt", real / "two.txt", real / "inner/three.txt",
                                       real / "inner/three.txt"};
  ASSERT_EQ(prepared->sources.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(prepared->sources[i].path, expected[i]) << i;
}

TEST_F(SendListTest, sendsAnEmptyFolderAsOneEntry) {
  fs::create_directory(box / "empty");
  auto prepared = prepare({box / "empty"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->manifest, (Manifest{{{"empty", std::nullopt}}}));
  EXPECT_TRUE(prepared->sources.empty());
  // With a trailing slash, std::filesystem's filename() is empty, so the entry name has to come
  // from the part before the slash.
  auto with_slash = prepare({(box / "empty").native() + "/"});
  ASSERT_TRUE(with_slash) << with_slash.error().message;
  EXPECT_EQ(with_slash->manifest, prepared->manifest);
}

TEST_F(SendListTest, refusesWhatCannotTravel) {
  fs::create_directories(box / "with_link");
  fs::create_directories(box / "with_fifo");
  fs::create_directories(box / "cased");
  fs::create_directories(box / "x.");
  write_file(box / "target");
  fs::create_symlink(box / "target", box / "link");
  fs::create_symlink(box / "target", box / "with_link/link");
  fs::create_symlink(box / "nowhere", box / "with_link/dangling");
  fs::create_directories(box / "plain");
  write_file(box / "plain/inside.txt");
  fs::create_directory_symlink(box / "plain", box / "folder_link");
  // Opening a FIFO for reading normally waits for a writer, so a walk that opened this one like a
  // file could hang instead of failing.
  ASSERT_EQ(::mkfifo((box / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((box / "with_fifo/fifo").c_str(), 0600), 0);
  write_file(box / "cased/Notes.txt");
  write_file(box / "cased/notes.txt");
  write_file(box / "bad:name");

  struct Case {
    const char* what;
    fs::path pick;
    std::string expected;
  };
  // A trailing slash or "/." makes the system follow a link to its folder, so those two picks
  // check that the link is still noticed. The cases are prepared one at a time, so each message
  // belongs to a single pick.
  std::vector<Case> cases = {
      {"a picked link", box / "link", std::string(LINK_MESSAGE)},
      {"a picked link to a folder, with a trailing slash", (box / "folder_link").native() + "/",
       std::string(LINK_MESSAGE)},
      {"a picked link to a folder, ending in /.", (box / "folder_link").native() + "/.", std::string(LINK_MESSAGE)},
      {"a link inside a folder", box / "with_link", std::string(LINK_MESSAGE)},
      {"a picked FIFO", box / "fifo", std::string(LINK_MESSAGE)},
      {"a FIFO inside a folder", box / "with_fifo", std::string(LINK_MESSAGE)},
      {"the root", "/", "Choose a named file or folder."},
      {"a trailing full stop", box / "x.", "Rename “x.” before sending it."},
      {"a reserved character", box / "bad:name", "Rename “bad:name” before sending it."},
      {"names differing in case inside a folder", box / "cased",
       "Two items have the same name. Rename one and try again."},
      {"a missing pick", box / "missing", "Can't access “missing”."},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(prepare({c.pick})), c.expected) << c.what;
}

TEST_F(SendListTest, limitsTheNumberOfItems) {
  fs::create_directory(box / "many");
  // The folder counts as an item too: 9,999 files plus "many" make exactly 10,000, and one more
  // file makes 10,001.
  for (int i = 0; i < 9'999; ++i) write_file(box / "many" / std::to_string(i), "");
  auto prepared = prepare({box / "many"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  EXPECT_EQ(prepared->manifest.entries.size(), 10'000u);
  write_file(box / "many/one more", "");
  EXPECT_EQ(message_of(prepare({box / "many"})), TOO_MANY);
}

TEST_F(SendListTest, limitsTheFolderDepth) {
  // 63 levels below the pick are accepted; 64 (relative paths of 65 parts) are not.
  fs::path deep = box / "top";
  for (int i = 0; i < 63; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_EQ(message_of(prepare({box / "top"})), "ok");
  // The limit is on parts, not bytes: "top" followed by 64 times "/d" is only 131 bytes long.
  fs::create_directory(deep / "d");
  EXPECT_EQ(message_of(prepare({box / "top"})), "A folder path is too long. Send a smaller subfolder.");
}

TEST_F(SendListTest, reopensOnlyTheSameFile) {
  fs::create_directory(box / "Docs");
  write_file(box / "Docs/a.txt", "abc");
  auto prepared = prepare({box / "Docs"});
  ASSERT_TRUE(prepared) << prepared.error().message;
  // Path and time are kept as first recorded; the checks below compare the file on disk with this
  // copy while the test alters it.
  const Source source = prepared->sources.at(0);
  EXPECT_TRUE(open_source_file(source.path, 3, source.modified));
  // A stored path that is not in canonical form leads to the file, but by another path too.
  const fs::path folder = source.path.parent_path();
  // The / operator doesn't normalise, so "." and ".." stay in the paths passed on.
  for (const fs::path& other : {folder / "." / "a.txt", folder / ".." / "Docs" / "a.txt"}) {
    EXPECT_EQ(message_of(open_source_file(other, 3, source.modified)), "The file moved. Select it again.") << other;
  }
  // A missing time counts as a change; it does not switch the time check off.
  EXPECT_EQ(message_of(open_source_file(source.path, 3, std::nullopt)), "The file changed. Select it again.");
  EXPECT_EQ(message_of(open_source_file(source.path, 4, source.modified)), "The file changed. Select it again.");

  // A new last-write time, one nanosecond later.
  struct timespec times[2] = {{0, UTIME_OMIT}, {}};
  auto ns = source.modified->time_since_epoch() + std::chrono::nanoseconds(1);
  // Whole seconds go here and the remainder into tv_nsec, which must stay below one second:
  // 1,999,999,999 ns plus 1 becomes 2 s and 0 ns.
  times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(ns).count();
  times[1].tv_nsec = (ns - std::chrono::duration_cast<std::chrono::seconds>(ns)).count();
  ASSERT_EQ(::utimensat(AT_FDCWD, source.path.c_str(), times, 0), 0);
  EXPECT_EQ(message_of(open_source_file(source.path, 3, source.modified)), "The file changed. Select it again.");

  // The folder renamed in letter case, the old name now a link to it: the stored path still
  // leads to the file, but by another canonical path.
  fs::rename(box / "Docs", box / "docs");
  fs::create_directory_symlink(box / "docs", box / "Docs");
  // The last-write time still differs from the recorded one, yet the answer is "moved", so the
  // path mismatch is reported ahead of the time mismatch.
  EXPECT_EQ(message_of(open_source_file(source.path, 3, source.modified)), "The file moved. Select it again.");
  // Removes only the link, not the folder it leads to. The stored path now leads nowhere, and the
  // system's error code is passed on.
  fs::remove(box / "Docs");
  auto gone = open_source_file(source.path, 3, source.modified);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENOENT);
}

TEST_F(SendListTest, refusesHardLinks) {
  write_file(box / "one");
  auto file = base::open_no_follow(box / "one", O_RDONLY);
  ASSERT_TRUE(file);
  // The link count belongs to the file, not to a name, so the same open descriptor passes with one
  // name and is refused once "two" exists.
  EXPECT_TRUE(refuse_hard_link(file->get()));
  fs::create_hard_link(box / "one", box / "two");
  EXPECT_EQ(message_of(refuse_hard_link(file->get())), "Hard links can't be shared.");
}

TEST_F(SendListTest, renamesWithoutReplacing) {
  write_file(box / "from", "1");
  write_file(box / "to", "2");
  auto moved = rename_no_replace(box / "from", box / "to");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().code, EEXIST);
  EXPECT_TRUE(fs::exists(box / "from"));
  // The content is read as well, since a replaced "to" would also exist; "2" shows the old file is
  // still there.
  std::ifstream to(box / "to");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(to), {}), "2");
}

TEST(NumberedNameTest, numbersStemAndKeepsExtension) {
  struct Case {
    std::string name;
    bool is_file;
    std::uint64_t n;
    std::string expected;
  };
  const std::string long_name(255, 'a');
  // 250 bytes of "é" (2 bytes each): a cut inside a character moves back to its start.
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";
  // Number 1 leaves the name alone. A leading dot or a dot in a folder name starts no extension.
  // Long names are cut to fit 255 bytes: " (2)" takes 4, leaving 251. In the last case " (10)"
  // leaves 250, which would split an "é" after "x", so the cut moves back to 249 and the result
  // has 254 bytes.
  std::vector<Case> cases = {
      {"report.pdf", true, 1, "report.pdf"},
      {"report.pdf", true, 2, "report (2).pdf"},
      {"archive.tar.gz", true, 2, "archive.tar (2).gz"},
      {".profile", true, 2, ".profile (2)"},
      {"holiday.2024", false, 2, "holiday.2024 (2)"},
      {"Ostrel files", false, 3, "Ostrel files (3)"},
      {long_name, true, 2, std::string(251, 'a') + " (2)"},
      {accented + "bbbbb", false, 2, accented + "b (2)"},
      {std::string("x").append(accented), false, 10, std::string("x").append(accented, 0, 248).append(" (10)")},
  };
  for (const auto& c : cases) {
    std::string got = numbered_name(c.name, c.is_file, c.n);
    EXPECT_EQ(got, c.expected) << c.name;
    EXPECT_LE(got.size(), 255u);
  }
}

}  // namespace
}  // namespace ostrel::files
