/*
 * Pastes from a fake clipboard and checks either the preview or the refusal message, then how
 * drafts are replaced, limited and expired, and what size a preview picture gets. A test sets the
 * clipboard's forms on `source` and pastes; a success leaves a draft in `drafts`, which a later
 * take claims by window, friend and token. Drafts last from paste to paste within a test, so the
 * order of the pastes matters.
 */
#include "sharing/clipboard_preview.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "base/codecs.hpp"
#include "gallery/decoder.hpp"
#include "files/send_list.hpp"
#include "gallery/fixtures.hpp"
#include "sharing/clipboard_fixture.hpp"

namespace ostrel::sharing::testing {
namespace {

namespace images = ostrel::testing::images;

constexpr std::uint64_t MiB = 1024 * 1024;

// The size of the PNG picture of a preview.
std::pair<std::uint32_t, std::uint32_t> picture_size(const std::string& base64) {
  auto png = base::base64_decode(base64);
  if (!png) return {0, 0};
  auto decoder = gallery::open_image_decoder(*png, gallery::ImageKind::Png, 16'384, 1u << 30);
  if (!decoder) return {0, 0};
  return {(*decoder)->width(), (*decoder)->height()};
}

// Leaves a socket file at `path`, as a program that bound it and ended would.
void bind_unix_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for the terminating zero that strcpy writes. A failed ASSERT leaves
  // only this function, and the caller goes on.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

using Files = std::vector<std::pair<std::string, std::uint64_t>>;

// Each case sets up the clipboard (and the files it names), pastes from "main" for friend 1,
// and checks the answer or the message.
TEST_F(ClipboardTest, aPasteIsCheckedAgainstTheLimitsOfEachKind) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;  // empty: the paste succeeds
    std::function<void(const ClipboardPreview&)> check = {};
  };
  const std::string text_4096(4096, 'x');
  const Case cases[] = {
      {"32 files of 128 MiB together pass",
       [&] {
         std::string list;
         // 32 x 4 MiB is exactly 128 MiB, the largest total that passes. The files are sparse, so
         // they need next to no disk space, and the list ends its lines with CR LF where the next
         // case uses LF alone.
         for (int i = 0; i < 32; ++i) list += file_uri(sized_file("f" + std::to_string(i) + ".bin", 4 * MiB)) + "\r\n";
         source->set_uris(list);
       },
       "",
       [](const ClipboardPreview& p) {
         ASSERT_EQ(p.files.size(), 32u);
         EXPECT_EQ(p.files[31], std::make_pair(std::string("f31.bin"), 4 * MiB));
         EXPECT_FALSE(p.text);
         EXPECT_FALSE(p.png);
       }},
      {"33 paths are refused before any is looked at (none of these exists)",
       [&] {
         std::string list;
         // Had a path been looked at, the message would be the system's text for a missing file,
         // as in the case further down.
         for (int i = 0; i < 33; ++i) list += file_uri(files_dir / ("missing" + std::to_string(i))) + "\n";
         source->set_uris(list);
       },
       std::string(TOO_MANY_FILES)},
      {"one byte over the budget fails on the second file",
       [&] {
         // 64 MiB + 64 MiB + 1 byte is 134,217,729 bytes, one more than the 128 MiB that passed
         // above; either file alone would fit.
         source->set_uris(file_uri(sized_file("a", 64 * MiB)) + "\n" + file_uri(sized_file("b", 64 * MiB + 1)));
       },
       std::string(FILES_TOO_LARGE)},
      {"a folder", [&] { source->set_uris(file_uri(sized_file("dir/x", 1).parent_path())); },
       std::string(FILES_TOO_LARGE)},
      {"a network share", [&] { source->set_uris("smb://host/x\n"); }, std::string(LOCAL_FILES_ONLY)},
      {"another host", [&] { source->set_uris("file://elsewhere/tmp/x\n"); }, std::string(LOCAL_FILES_ONLY)},
      {"the marker's name in capitals", [&] { source->set_uris(file_uri(sized_file(".OSTREL-JOB", 1))); },
       std::string(INVALID_FILE_NAME)},
      {"a link",
       [&] {
         // sized_file also creates files_dir, which the loop has removed, before the link is made
         // in it. The target is an ordinary one-byte file, so only the link itself can be the
         // cause of the refusal.
         std::filesystem::create_symlink(sized_file("target", 1), files_dir / "link");
         source->set_uris(file_uri(files_dir / "link"));
       },
       std::string(files::LINK_MESSAGE)},
      // Other files than regular ones are refused like a link, with nothing read from them.
      {"a FIFO",
       [&] {
         std::filesystem::create_directories(files_dir);
         // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so
         // a paste that opened it that way would hang instead of refusing it.
         ASSERT_EQ(::mkfifo((files_dir / "fifo").c_str(), 0600), 0);
         source->set_uris(file_uri(files_dir / "fifo"));
       },
       std::string(files::LINK_MESSAGE)},
      {"a Unix socket",
       [&] {
         std::filesystem::create_directories(files_dir);
         bind_unix_socket(files_dir / "socket");
         source->set_uris(file_uri(files_dir / "socket"));
       },
       std::string(files::LINK_MESSAGE)},
      {"a device", [&] { source->set_uris("file:///dev/null\n"); }, std::string(files::LINK_MESSAGE)},
      {"a missing file gives the system's text", [&] { source->set_uris(file_uri(files_dir / "gone")); },
       "No such file or directory"},
      {"a file that reads otherwise than its size (a /proc file shows 0 bytes) comes before a later "
       "missing one",
       [&] { source->set_uris("file:///proc/self/status\n" + file_uri(files_dir / "gone")); },
       std::string(FILE_CHANGED)},
      {"a copied-files list skips its verb, and an empty file passes",
       [&] {
         source->forms[ClipboardFormat::CopiedFiles] = to_bytes("copy\n" + file_uri(sized_file("empty", 0)));
         source->set_text("ignored");
       },
       "", [](const ClipboardPreview& p) { EXPECT_EQ(p.files, (Files{{"empty", 0}})); }},
      {"one JPEG file gets a picture, 100 x 50 previewed at 960 x 480",
       [&] {
         // The picture is scaled to a 960 x 720 box: 960 / 100 = 9.6 and 720 / 50 = 14.4, and the
         // smaller factor gives 960 x 480.
         Bytes jpeg = images::jpeg(images::pattern(100, 50, 3));
         std::filesystem::create_directories(files_dir);
         // The stream is a temporary, so the file is flushed and closed at the end of this
         // statement, before the paste reads it.
         std::ofstream(files_dir / "photo.jpg", std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()),
                                                                          static_cast<std::streamsize>(jpeg.size()));
         source->set_uris(file_uri(files_dir / "photo.jpg"));
       },
       "",
       [](const ClipboardPreview& p) {
         ASSERT_EQ(p.files.size(), 1u);
         EXPECT_EQ(p.files[0].first, "photo.jpg");
         ASSERT_TRUE(p.png);
         EXPECT_EQ(picture_size(*p.png), std::make_pair(960u, 480u));
         EXPECT_EQ(base::base64_encode(*base::base64_decode(*p.png)), *p.png);  // padded standard base64
       }},
      {"a .png that is not a picture has no picture and no error",
       [&] { source->set_uris(file_uri(sized_file("fake.png", 10))); }, "",
       [](const ClipboardPreview& p) {
         EXPECT_EQ(p.files, (Files{{"fake.png", 10}}));
         EXPECT_FALSE(p.png);
       }},
      {"an empty file list falls through to the picture",
       [&] {
         // In a URI list a line that starts with # is a comment, so this form is present yet names
         // no file.
         source->set_uris("# nothing\n");
         source->forms[ClipboardFormat::Png] = images::png(images::pattern(40, 30, 3));
       },
       "",
       [](const ClipboardPreview& p) {
         ASSERT_EQ(p.files.size(), 1u);
         EXPECT_EQ(p.files[0].first, PICTURE_NAME);
         ASSERT_TRUE(p.png);
         EXPECT_EQ(picture_size(*p.png), std::make_pair(960u, 720u));
       }},
      {"a picture over 16,384 px a side", [&] { source->forms[ClipboardFormat::Png] = images::png_header(16'385, 1); },
       std::string(PICTURE_TOO_LARGE)},
      {"a damaged picture falls through to the text",
       [&] {
         source->forms[ClipboardFormat::Png] = to_bytes("not a picture");
         source->set_text(" hi ");
       },
       "", [](const ClipboardPreview& p) { EXPECT_EQ(p.text, " hi "); }},
      {"4,096 bytes of text pass", [&] { source->set_text(text_4096); }, "",
       [&](const ClipboardPreview& p) {
         EXPECT_EQ(p.text, text_4096);
         EXPECT_TRUE(p.files.empty());
       }},
      {"4,097 bytes of text", [&] { source->set_text(text_4096 + "x"); }, std::string(TEXT_TOO_LONG)},
      {"blank text", [&] { source->set_text(" \r\n\t "); }, std::string(TEXT_TOO_LONG)},
      {"nothing at all", [] {}, std::string(NOTHING_TO_PASTE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    source->forms.clear();
    std::filesystem::remove_all(files_dir);
    c.arrange();
    auto pasted = paste_for(1);
    if (!c.message.empty()) {
      ASSERT_FALSE(pasted);
      EXPECT_EQ(pasted.error().message, c.message);
      // A refused paste also drops the draft its window held: the first case leaves one draft, and
      // the second, refused, expects none.
      EXPECT_EQ(drafts->size(), 0u);
      continue;
    }
    ASSERT_TRUE(pasted) << pasted.error().describe();
    EXPECT_EQ(pasted->token.size(), 22u);
    if (c.check) c.check(*pasted);
    EXPECT_EQ(drafts->size(), 1u);
  }
}

TEST_F(ClipboardTest, theWindowAndFriendAreCheckedBeforeTheClipboardIsRead) {
  source->set_text("hello");
  struct Case {
    std::string window;
    std::string peer;
    std::string message;
  };
  // In order: a widget's window, another friend's conversation window, a peer that is no id, a
  // contact whose request is still pending, and an id that is no contact at all.
  const Case cases[] = {
      {"widget-" + friend_id(1).to_text(), friend_id(1).to_text(), "Open a conversation."},
      {chat(2), friend_id(1).to_text(), "Choose a friend."},
      {chat(1), "nonsense", "Choose a friend."},
      {"main", friend_id(40).to_text(), "This person isn't in your friends list."},
      {"main", friend_id(41).to_text(), "This person isn't in your friends list."},
  };
  for (const Case& c : cases) {
    auto pasted = paste(c.window, c.peer);
    ASSERT_FALSE(pasted) << c.window;
    EXPECT_EQ(pasted.error().message, c.message) << c.window;
  }
  EXPECT_EQ(source->requests, 0);
  // The same clipboard pastes once window and friend match, so the refusals above came from the
  // arguments alone.
  EXPECT_TRUE(paste(chat(1), friend_id(1).to_text()));
}

TEST_F(ClipboardTest, anOwnerThatNeverAnswersCostsFiveSecondsAForm) {
  source->silent = true;
  // Spawned by hand because paste does not move the clock: against a silent source it would only
  // loop until drain's 60 s of real time ran out.
  auto handle = runtime::spawn(rt.executor(), clipboard_preview("main", core, drafts, source, friend_id(1).to_text()));
  clock.advance(std::chrono::seconds(19));
  rt.run_until_idle();
  EXPECT_FALSE(handle.is_finished());
  // A form is given 5 s, so requests go out at 0, 5, 10 and 15 s, and at 19 s the fourth is still
  // waiting; it ends at 20 s.
  EXPECT_EQ(source->requests, 4);
  clock.advance(std::chrono::seconds(1));
  drain(handle);
  auto pasted = rt.block_on(handle.join());
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().message, NOTHING_TO_PASTE);
}

TEST_F(ClipboardTest, draftsAreOnePerWindowFourAtMostAndLiveTwoMinutes) {
  source->set_text("hello");
  // "main" and three conversation windows hold drafts; a fourth conversation is refused, while a
  // new paste in one of the four replaces its own.
  ASSERT_TRUE(paste("main", friend_id(1).to_text()));
  for (std::uint8_t seed = 2; seed <= 4; ++seed) ASSERT_TRUE(paste(chat(seed), friend_id(seed).to_text()));
  auto fifth = paste(chat(5), friend_id(5).to_text());
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().message, CLOSE_ANOTHER_PREVIEW);

  auto first = paste(chat(2), friend_id(2).to_text());
  auto second = paste(chat(2), friend_id(2).to_text());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(drafts->size(), 4u);
  auto stale = drafts->take(chat(2), friend_id(2), first->token, clock.now());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, PASTE_AGAIN);
  EXPECT_FALSE(drafts->take(chat(2), friend_id(3), second->token, clock.now())) << "another friend";

  // 119 s on, the draft still works; at 120 s it no longer does, and its expiry task removes it
  // (the first paste's task leaves the second paste's draft alone until then).
  clock.advance(std::chrono::seconds(119));
  // Still four: the two refused takes above left the second paste's draft in place.
  EXPECT_EQ(drafts->size(), 4u);
  auto main_draft = paste("main", friend_id(1).to_text());
  ASSERT_TRUE(main_draft);
  clock.advance(std::chrono::seconds(1));
  // The three conversation drafts made at 0 s have expired. "main" was pasted again at 119 s, so
  // it lives on until 239 s, and the expiry of its first paste, due now, must not remove it.
  EXPECT_EQ(drafts->size(), 1u);
  EXPECT_FALSE(drafts->take(chat(2), friend_id(2), second->token, clock.now()));
  EXPECT_TRUE(drafts->take("main", friend_id(1), main_draft->token, clock.now()));

  ASSERT_TRUE(main_draft = paste("main", friend_id(1).to_text()));
  // The clock has not moved, so the draft is not yet removed by its expiry task; take itself goes
  // by the time it is given, and refuses at exactly the lifetime.
  auto expired = drafts->take("main", friend_id(1), main_draft->token, clock.now() + DRAFT_LIFETIME);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, PASTE_AGAIN);
}

TEST(PreviewBoxTest, picturesFitTheBoxEnlargedOrReduced) {
  struct Case {
    std::uint32_t width, height, fit_width, fit_height;
  };
  // The factor is the smaller of 960 / width and 720 / height. For 3000 x 4000 that is min(0.32,
  // 0.18) = 0.18, giving 540 x 720; for 1 x 1 it is 720.
  const Case cases[] = {
      {100, 50, 960, 480},    // enlarged by 9.6
      {4000, 3000, 960, 720},
      {3000, 4000, 540, 720},
      {16'384, 1, 960, 1},    // a side never drops below 1
      {1, 1, 720, 720},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_preview_box(c.width, c.height), std::make_pair(c.fit_width, c.fit_height)) << c.width << "x" << c.height;
  }
}

}  // namespace
}  // namespace ostrel::sharing::testing
