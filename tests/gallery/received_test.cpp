// Reading a finished transfer's image again, and showing a download in its folder.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "files/send_list.hpp"
#include "gallery/fixtures.hpp"
#include "gallery/launch.hpp"
#include "gallery/loading.hpp"
#include "gallery/preview.hpp"
#include "gallery/received.hpp"
#include "support/recording_launcher.hpp"
#include "support/sandbox.hpp"

namespace ostrel::gallery {
namespace {

namespace fs = std::filesystem;
namespace img = testing::images;

// The stream is a temporary, so the file is flushed and closed before this returns and can be read
// back at once. Opening it truncates an existing file and follows a link at `path`. The parent
// folder must already exist.
void write(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
void write(const fs::path& path, std::string_view text) { write(path, Bytes(text.begin(), text.end())); }

// Each call gets a permit of its own semaphore, which must be back when the call returns.
class ReceivedImage : public ::testing::Test {
 protected:
  ReceivedImage() { write(image, img::png(img::pattern(64, 48, 3))); }
  // This runs after the test body while `permits` is still alive. A call that kept its permit
  // would leave 0 here instead of 1.
  ~ReceivedImage() override { EXPECT_EQ(permits.available(), 1u); }

  // The result of `try_acquire` is dereferenced unchecked. That holds because the one permit is
  // free between calls: the calls run one after another, and each must give its permit back.
  Result<fs::path> verify(const fs::path& path) { return verify_image_file(path, std::move(*permits.try_acquire())); }
  Result<std::string> preview(const fs::path& path) {
    return preview_image_file(path, std::move(*permits.try_acquire()));
  }

  testing::Sandbox box;
  // Built from `box`, so it must stay declared after it. The name holds shell metacharacters and a
  // quote, so code that passed it through a shell unescaped would not reach this file.
  fs::path image = box / "a;$(x)`b'.png";
  runtime::Semaphore permits{1};
};

TEST_F(ReceivedImage, anImageThatIsStillThereVerifiesAndPreviews) {
  auto verified = verify(image);
  ASSERT_TRUE(verified) << verified.error().describe();
  EXPECT_EQ(*verified, image);
  auto text = preview(image);
  ASSERT_TRUE(text) << text.error().describe();
  EXPECT_TRUE(check_preview_image(*text));
}

TEST_F(ReceivedImage, eachWayOfGoingMissingHasItsSentence) {
  fs::create_directories(box / "elsewhere");
  struct Case {
    std::string what;
    std::function<void()> change;
    std::string verify_message;
    std::string preview_message;
  };
  const std::string moved(IMAGE_MOVED), unreadable(IMAGE_UNREADABLE);
  // The two calls may word the same change differently: for a deleted file `verify` says it moved,
  // while `preview` passes on the stat failure. The link row points at the very same valid
  // picture, so the refusal is about the link and not the content.
  const Case cases[] = {
      {"deleted", [&] { fs::remove(image); }, moved, "stat: No such file or directory"},
      {"replaced by a text file", [&] { write(image, "not a picture"); }, unreadable,
       "The image format isn't recognised."},
      {"now a link", [&] {
         fs::rename(image, box / "elsewhere" / "b.png");
         fs::create_symlink(box / "elsewhere" / "b.png", image);
       }, moved, std::string(IMAGE_UNAVAILABLE)},
      {"now a folder", [&] { fs::remove(image); fs::create_directory(image); }, moved,
       std::string(IMAGE_UNAVAILABLE)},
      // A FIFO would hang a plain open; it is refused as a send's sources are.
      {"now a FIFO", [&] { fs::remove(image); ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0); }, moved,
       std::string(files::LINK_MESSAGE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The clean-up comes before the write because the last row may have left a link or a folder at
    // `image`. Writing through the link would recreate `elsewhere/b.png` and leave `image` a link,
    // and a folder cannot be opened for writing. `remove_all` deletes a link itself, not its
    // target.
    fs::remove_all(box / "elsewhere");
    fs::create_directories(box / "elsewhere");
    fs::remove_all(image);
    write(image, img::png(img::pattern(64, 48, 3)));
    c.change();
    auto verified = verify(image);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message, c.verify_message);
    auto text = preview(image);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message, c.preview_message);
  }
}

// The refusal of links concerns the last part of the path. Here `via` is a link but `c.jpg` inside
// it is a plain file, so the image verifies.
TEST_F(ReceivedImage, aFolderOnTheWayThatIsALinkStillLeadsToTheFile) {
  fs::create_directories(box / "real");
  write(box / "real" / "c.jpg", img::jpeg(img::pattern(32, 32, 3)));
  fs::create_directory_symlink(box / "real", box / "via");
  EXPECT_TRUE(verify(box / "via" / "c.jpg"));
}

TEST_F(ReceivedImage, onlyAbsolutePathsOfImageTypesAreOpened) {
  write(box / "notes.txt", "text");
  // The first path has an image's extension but is relative. `noextension` was never created, yet
  // it gets this message and not a stat failure, so the name is judged before the file is looked
  // up.
  for (const fs::path& path : {fs::path("a;$(x)`b'.png"), box / "notes.txt", box / "noextension"}) {
    auto text = preview(path);
    ASSERT_FALSE(text) << path;
    EXPECT_EQ(text.error().message, NOT_AN_IMAGE) << path;
  }
}

using testing::RecordingLauncher;

TEST(ShowDownload, aSingleFileIsSelectedInItsFolderWhileItIsAPlainFile) {
  testing::Sandbox box;
  // The quote, `;` and `#` would change a shell command line. The recorded calls must carry the
  // name unaltered.
  const fs::path file = box / "x'; rm -rf ~ #.txt";
  write(file, "hello");
  const std::string folder = box.path().string();
  struct Case {
    std::string what;
    std::function<void()> change;
    bool show_fails;
    std::vector<std::string> calls;
  };
  // `calls` is the launcher's log in order. A failed show is logged too and is followed by opening
  // the folder, while a missing file or a link goes straight to the folder with no show attempt.
  const Case cases[] = {
      {"the file is there", [] {}, false, {"show " + file.string()}},
      {"the file manager fails", [] {}, true, {"show " + file.string(), "open " + folder + "/"}},
      {"the file is gone", [&] { fs::remove(file); }, false, {"open " + folder + "/"}},
      {"the file is now a link", [&] { fs::remove(file); fs::create_symlink("/etc/passwd", file); }, false,
       {"open " + folder + "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing first matters for any row placed after the link one: `write` would otherwise go
    // through the link to its target.
    fs::remove(file);
    write(file, "hello");
    c.change();
    RecordingLauncher launcher;
    launcher.show_fails = c.show_fails;
    // This must come after `c.change()`, because the state of the file at this moment decides
    // whether it is selected or just its folder is opened.
    auto target = download_target({file, 1, false});
    ASSERT_TRUE(target);
    ASSERT_TRUE(show_folder(launcher, *target));
    EXPECT_EQ(launcher.calls, c.calls);
  }
}

TEST(ShowDownload, severalItemsOrAFolderOpenTheSavedPathItself) {
  testing::Sandbox box;
  fs::create_directories(box / "Ostrel files");
  // Three items, or one item that is a folder, both lead to the saved path itself, not to its
  // parent as for a single file.
  for (const SavedDownload& download : {SavedDownload{box / "Ostrel files", 3, false},
                                        SavedDownload{box / "Ostrel files", 1, true}}) {
    RecordingLauncher launcher;
    auto target = download_target(download);
    ASSERT_TRUE(target);
    ASSERT_TRUE(show_folder(launcher, *target));
    EXPECT_EQ(launcher.calls, std::vector<std::string>{"open " + (box / "Ostrel files/").string()});
  }
}

TEST(ShowDownload, aFolderThatIsNotThereOrCannotOpenFails) {
  testing::Sandbox box;
  RecordingLauncher launcher;
  // The file and its folder are both gone.
  auto target = download_target({box / "gone" / "a.png", 1, false});
  // Choosing a target succeeds even with the folder gone. It merely leaves `select` empty, and
  // `show_folder` is what refuses.
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->select);
  auto shown = show_folder(launcher, *target);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error().message, FOLDER_UNAVAILABLE);
  write(box / "file", "x");
  for (const fs::path& folder : {fs::path("relative"), box / "file"}) {
    auto refused = show_folder(launcher, {folder, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, FOLDER_UNAVAILABLE);
  }
  // The three refusals above happen before the launcher is asked, so its log is still empty.
  EXPECT_TRUE(launcher.calls.empty());

  // A bare file name has an empty parent path, so there is no folder to open and the failure comes
  // already from `download_target`.
  auto orphan = download_target({"a.png", 1, false});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, NO_SAVE_FOLDER);

  launcher.open_fails = true;
  auto refused = show_folder(launcher, {box.path(), std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, FOLDER_NOT_OPENED);
  // The launcher's own error is kept as a cause under the general message.
  EXPECT_EQ(refused.error().causes, std::vector<std::string>{RecordingLauncher::OPEN_ERROR});
}

}  // namespace
}  // namespace ostrel::gallery
