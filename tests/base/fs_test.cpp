/*
 * Exercises the file helpers on real files in a sandbox: opening without following links, capped
 * and positional reads, private creation, renames, atomic writes, and finally big-endian
 * conversion, which needs no files. Tests set up their files with write_text or the standard
 * library and mostly read them back with read_text, so they also depend on read_file_capped.
 * Failures are told apart by errno code, error kind or predicate, not by message text.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <fstream>

#include <gtest/gtest.h>

#include "support/sandbox.hpp"

namespace ostrel::base {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so the text is flushed and the file closed before this returns. An
// existing file is truncated first.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A failed read comes back as "error: ..." text, so a comparison with the expected content fails
// and shows the reason. The cap is 1 << 20, or 1,048,576 bytes, far above what these tests write.
std::string read_text(const fs::path& path) {
  auto bytes = read_file_capped(path, 1 << 20);
  return bytes ? std::string(as_text(*bytes)) : "error: " + bytes.error().describe();
}

class FsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so no two tests share a Sandbox.
  testing::Sandbox sandbox;
};

TEST_F(FsTest, opensRegularFilesAndFoldersButNoLinksOrSpecialFiles) {
  write_text(sandbox / "file", "data");
  fs::create_directory(sandbox / "dir");
  fs::create_symlink(sandbox / "file", sandbox / "link");
  fs::create_directory_symlink(sandbox / "dir", sandbox / "dir-link");
  ASSERT_EQ(::mkfifo((sandbox / "fifo").c_str(), 0600), 0);
  // A listening socket: opening it fails at open(2) rather than at the check after it.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (sandbox / "sock").string();
  // sun_path is a fixed array. The strict comparison leaves room for a final NUL, which the zeroed
  // addr supplies because copy() writes none.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  // bind() is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto file = open_no_follow(sandbox / "file", O_RDONLY);
  ASSERT_TRUE(file);
  EXPECT_EQ(::fcntl(file->get(), F_GETFL) & O_NONBLOCK, 0);  // cleared again for regular files
  EXPECT_TRUE(open_no_follow(sandbox / "dir", O_RDONLY | O_DIRECTORY));

  struct Refused {
    const char* name;
    int flags;
  };
  // Each must fail at once: a FIFO without a writer would block a plain open for ever.
  const Refused refused[] = {
      {"link", O_RDONLY}, {"dir-link", O_RDONLY}, {"fifo", O_RDONLY}, {"fifo", O_WRONLY}, {"sock", O_RDONLY},
  };
  // A FIFO opened for reading without blocking succeeds, while a socket, or a FIFO opened for
  // writing with no reader, fails with ENXIO. The predicate therefore has to recognise refusals
  // that arise in different ways.
  for (const auto& r : refused) {
    auto opened = open_no_follow(sandbox / r.name, r.flags);
    ASSERT_FALSE(opened) << r.name;
    EXPECT_TRUE(is_link_or_special(opened.error())) << r.name << ": " << opened.error().describe();
    EXPECT_FALSE(read_file_capped(sandbox / r.name, 100)) << r.name;
  }
  ::close(sock);

  // The result describes the link itself; following it would report the regular file behind it.
  auto link_stat = stat_no_follow(sandbox / "link");
  ASSERT_TRUE(link_stat);
  EXPECT_TRUE(S_ISLNK(link_stat->st_mode));
  EXPECT_EQ(stat_no_follow(sandbox / "missing").error().code, ENOENT);
}

TEST_F(FsTest, readsWithACap) {
  write_text(sandbox / "ten", "0123456789");
  write_text(sandbox / "empty", "");
  fs::create_directory(sandbox / "dir");
  EXPECT_EQ(read_text(sandbox / "ten"), "0123456789");
  EXPECT_TRUE(read_file_capped(sandbox / "ten", 10));  // exactly at the cap
  // Ten bytes against a cap of nine is an error, not a shortened result, and its predicate keeps
  // it apart from a refused link.
  auto over = read_file_capped(sandbox / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_TRUE(is_too_large(over.error()));
  EXPECT_FALSE(is_link_or_special(over.error()));
  // A cap of zero is valid, and an empty file fits it.
  EXPECT_TRUE(read_file_capped(sandbox / "empty", 0).value().empty());
  // Linux lets a folder be opened read-only but not read, hence EISDIR.
  EXPECT_EQ(read_file_capped(sandbox / "dir", 100).error().code, EISDIR);
  EXPECT_EQ(read_file_capped(sandbox / "missing", 100).error().code, ENOENT);
}

TEST_F(FsTest, writesCreatedFilesPrivately) {
  // No mode is passed, so the owner-only permissions checked below come from open_no_follow
  // itself.
  auto file = open_no_follow(sandbox / "new", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(file);
  ASSERT_TRUE(write_all(file->get(), as_bytes("hello")));
  ASSERT_TRUE(fsync_fd(file->get()));
  // close() reports a result too, because a file system may deliver a write error only then.
  ASSERT_TRUE(file->close());
  EXPECT_EQ(read_text(sandbox / "new"), "hello");
  EXPECT_EQ(fs::status(sandbox / "new").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // O_EXCL makes the second creation fail instead of opening the file that is already there.
  EXPECT_EQ(open_no_follow(sandbox / "new", O_WRONLY | O_CREAT | O_EXCL).error().code, EEXIST);
  EXPECT_TRUE(fsync_dir(sandbox.path()));
  EXPECT_EQ(write_all(-1, as_bytes("x")).error().code, EBADF);
}

TEST_F(FsTest, renameWithoutReplaceKeepsAnExistingTarget) {
  write_text(sandbox / "a", "A");
  write_text(sandbox / "b", "B");
  // The refusal must leave both sides as they were: the source is not lost and the target is not
  // overwritten.
  auto refused = rename_no_replace(sandbox / "a", sandbox / "b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EEXIST);
  EXPECT_EQ(read_text(sandbox / "a"), "A");
  EXPECT_EQ(read_text(sandbox / "b"), "B");

  ASSERT_TRUE(rename_no_replace(sandbox / "a", sandbox / "c"));
  EXPECT_FALSE(fs::exists(sandbox / "a"));
  EXPECT_EQ(read_text(sandbox / "c"), "A");

  // The replacing form overwrites "b", and "c" is gone afterwards, which is why the next rename
  // from "c" gives ENOENT.
  ASSERT_TRUE(rename_replace(sandbox / "c", sandbox / "b"));
  EXPECT_EQ(read_text(sandbox / "b"), "A");
  EXPECT_EQ(rename_replace(sandbox / "c", sandbox / "d").error().code, ENOENT);
}

TEST_F(FsTest, makesPrivateFoldersWithTheirParents) {
  const fs::path deep = sandbox / "one" / "two" / "three";
  ASSERT_TRUE(make_private_dir(deep));
  // The parents made on the way must be private as well, not just the last folder.
  for (const fs::path& dir : {sandbox / "one", sandbox / "one" / "two", deep}) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_TRUE(make_private_dir(deep));  // already there
  write_text(sandbox / "file", "");
  // An existing path is accepted only if it is a folder. A regular file gives ENOTDIR, whether it
  // stands in the middle of the path or at its end.
  EXPECT_EQ(make_private_dir(sandbox / "file" / "sub").error().code, ENOTDIR);
  EXPECT_EQ(make_private_dir(sandbox / "file").error().code, ENOTDIR);
}

TEST_F(FsTest, identityCanonicalPathFreeSpaceAndAttributes) {
  write_text(sandbox / "file", "x");
  write_text(sandbox / "other", "y");
  fs::create_hard_link(sandbox / "file", sandbox / "hard");
  fs::create_symlink(sandbox / "file", sandbox / "link");

  // Hard links are two names for one file, so their identities match. A symbolic link is a file of
  // its own and differs from its target.
  EXPECT_EQ(file_id_no_follow(sandbox / "file").value(), file_id_no_follow(sandbox / "hard").value());
  EXPECT_NE(file_id_no_follow(sandbox / "file").value(), file_id_no_follow(sandbox / "other").value());
  EXPECT_NE(file_id_no_follow(sandbox / "file").value(), file_id_no_follow(sandbox / "link").value());
  auto opened = open_no_follow(sandbox / "file", O_RDONLY);
  ASSERT_TRUE(opened);
  // The identity taken from a descriptor equals the one taken from the path, so an open file can
  // be matched to a name.
  EXPECT_EQ(file_id_of(opened->get()).value(), file_id_no_follow(sandbox / "file").value());

  // The expected value is made canonical too, since the sandbox's own path may contain links.
  EXPECT_EQ(canonical_path(sandbox / "link").value(), fs::canonical(sandbox / "file"));
  EXPECT_EQ(canonical_path(sandbox / "missing").error().code, ENOENT);

  EXPECT_GT(free_space(sandbox.path()).value(), 0u);
  EXPECT_EQ(free_space(sandbox / "missing").error().code, ENOENT);

  const std::string_view zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  auto set = set_xattr(sandbox / "file", "user.Zone.Identifier", as_bytes(zone));
  // Some file systems have no user attributes. This part comes last so that the skip loses none of
  // the checks above.
  if (!set && set.error().code == ENOTSUP) GTEST_SKIP() << "no user extended attributes here";
  ASSERT_TRUE(set) << set.error().describe();
  char buffer[64] = {};
  const ssize_t n = ::lgetxattr((sandbox / "file").c_str(), "user.Zone.Identifier", buffer, sizeof buffer);
  // A failed read returns -1. Mapping it to length 0 makes the comparison fail rather than build a
  // view of enormous size.
  EXPECT_EQ(std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), zone);
}

// Looks only at the folder's direct entries, not into subfolders.
bool has_temp_files(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".tmp")) return true;
  }
  return false;
}

TEST_F(FsTest, writeAtomicReplacesTheTargetWithAPrivateFile) {
  ASSERT_TRUE(write_atomic(sandbox.path(), "a.json", as_bytes("old")));
  // The first call creates the file and the second replaces it; content and mode are checked after
  // the replacement.
  ASSERT_TRUE(write_atomic(sandbox.path(), "a.json", as_bytes("new content")));
  EXPECT_EQ(read_text(sandbox / "a.json"), "new content");
  struct stat st {};
  ASSERT_EQ(::stat((sandbox / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_temp_files(sandbox.path()));
}

TEST_F(FsTest, writeAtomicFailsWithTheSystemErrorAndLeavesNoTemporaryFile) {
  // A missing folder fails at the first step.
  auto missing = write_atomic(sandbox / "missing", "a.json", as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::System);

  // A folder in the target's place makes the rename fail: the folder stays, no ".tmp" remains.
  fs::create_directories(sandbox / "target" / "inside");
  auto over_folder = write_atomic(sandbox.path(), "target", as_bytes("x"));
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().kind, ErrorKind::System);
  EXPECT_TRUE(fs::is_directory(sandbox / "target" / "inside"));
  EXPECT_FALSE(has_temp_files(sandbox.path()));
}

TEST_F(FsTest, positionalReadsAndWritesCoverTheWholeRangeOrSayWhereTheFileEnded) {
  auto file = open_no_follow(sandbox / "p", O_RDWR | O_CREAT);
  ASSERT_TRUE(file);
  // Writing at offset 6 first leaves a gap at byte 5, which reads as NUL once "hello" fills bytes
  // 0 to 4.
  ASSERT_TRUE(write_all_at(file->get(), as_bytes("world"), 6));
  ASSERT_TRUE(write_all_at(file->get(), as_bytes("hello"), 0));
  // The length 11 is given because a plain literal would end at the NUL.
  EXPECT_EQ(read_text(sandbox / "p"), std::string("hello\0world", 11));
  // Gathered pieces, an empty one among them, land side by side.
  const std::array<ByteView, 3> pieces = {as_bytes("HEL"), ByteView(), as_bytes("LO!")};
  // The pieces hold 3 + 0 + 3 bytes, so they fill bytes 0 to 5, gap included, and "world" stays
  // untouched.
  ASSERT_TRUE(write_all_at(file->get(), pieces, 0));
  EXPECT_EQ(read_text(sandbox / "p"), std::string("HELLO!world", 11));

  std::array<std::uint8_t, 8> buffer{};
  auto inside = read_full_at(file->get(), std::span(buffer).first(5), 6);
  ASSERT_TRUE(inside);
  EXPECT_EQ(*inside, 5u);
  EXPECT_EQ(as_text(ByteView(buffer).first(5)), "world");
  // The file has 11 bytes, so a read of 8 from offset 8 gets 3. A short count is a success that
  // tells where the file ended.
  auto past_end = read_full_at(file->get(), buffer, 8);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(*past_end, 3u);
  // Starting past the end gives 0 bytes. The fallback 99 keeps an error from passing as that 0.
  EXPECT_EQ(read_full_at(file->get(), buffer, 100).value_or(99), 0u);

  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  // A pipe has no positions, so positional calls on it fail with ESPIPE.
  EXPECT_EQ(read_full_at(pipe_ends[0], buffer, 0).error().code, ESPIPE);
  EXPECT_EQ(write_all_at(pipe_ends[1], as_bytes("x"), 0).error().code, ESPIPE);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(BigEndian, writesAndReadsMostSignificantByteFirst) {
  EXPECT_EQ(big_endian_bytes(std::uint16_t{0x0102}), (std::array<std::uint8_t, 2>{1, 2}));
  EXPECT_EQ(big_endian_bytes(std::uint32_t{0x01020304}), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(big_endian_bytes(std::uint64_t{0x0102030405060708}), (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The leading 9 shows that the number is appended after what the buffer already holds.
  Bytes out{9};
  append_big_endian(out, std::uint32_t{0xFFFFFFFE});
  EXPECT_EQ(out, (Bytes{9, 0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_EQ(from_big_endian(ByteView(out).subspan(1)), 0xFFFFFFFEu);
  // The top bit is set and all eight bytes differ, so a lost upper half, a wrong order or a sign
  // extension would show.
  EXPECT_EQ(from_big_endian(big_endian_bytes(std::uint64_t{0xFEDCBA9876543210})), 0xFEDCBA9876543210u);
  EXPECT_EQ(from_big_endian({}), 0u);
}

}  // namespace
}  // namespace ostrel::base
