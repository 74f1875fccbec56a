#include "files/receive.hpp"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "archive_fixtures.hpp"
#include "stream_fixtures.hpp"
#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/send_list.hpp"
#include "runtime/clock.hpp"
#include "runtime/pipe.hpp"
#include "runtime/runtime.hpp"
#include "support/failing_fs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using testing::append;
using testing::append_file;
using testing::append_u32;
using testing::append_u64;
using testing::FailingFs;
using testing::MemorySource;
using testing::random_bytes;
using testing::read_file;
using testing::text_bytes;

// One item of a test transfer: a folder, or a file with its content.
struct Item {
  std::string path;
  std::optional<Bytes> content;
};
Item folder(std::string path) { return {std::move(path), std::nullopt}; }
Item file(std::string path, Bytes content) { return {std::move(path), std::move(content)}; }
Item file(std::string path, std::string_view content) { return file(std::move(path), to_bytes(content)); }

Manifest manifest_of(const std::vector<Item>& items) {
  Manifest manifest;
  for (const auto& item : items) {
    manifest.entries.push_back(
        {item.path, item.content ? std::optional<std::uint64_t>(item.content->size()) : std::nullopt});
  }
  return manifest;
}

// The per-entry stream a sender writes for `items`.
Bytes entry_stream(const std::vector<Item>& items, bool compressed) {
  Bytes out;
  for (const auto& item : items) {
    if (item.content) append_file(out, *item.content, compressed);
  }
  return out;
}

std::string zone_mark_of(const fs::path& path) {
  char buffer[64];
  ssize_t n = ::getxattr(path.c_str(), ZONE_MARK_ATTRIBUTE.data(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

class RecordingJob final : public ReceiveJob {
 public:
  void store_progress(std::uint64_t progress) override { reports.push_back(progress); }
  void set_saving() override { ++saving; }
  std::optional<StagingOwner> staging_owner() const override { return owner; }
  runtime::TaskTracker tasks() const override { return tracker; }
  std::vector<std::uint64_t> reports;
  runtime::TaskTracker tracker;
  int saving = 0;
  std::optional<StagingOwner> owner;
};

class ReceiveTest : public ::testing::Test {
 protected:
  Result<fs::path> receive(Bytes stream, const Manifest& manifest, bool compressed, ReceiveFs& disk) {
    MemorySource source(stream);
    ProgressReporter progress(job, runtime::real_clock());
    return rt.block_on(receive_files(source, manifest, downloads, compressed, job, progress, disk));
  }
  Result<fs::path> receive(Bytes stream, const Manifest& manifest, bool compressed = false) {
    return receive(std::move(stream), manifest, compressed, real_receive_fs());
  }
  Result<fs::path> receive_items(const std::vector<Item>& items, bool compressed = false) {
    return receive(entry_stream(items, compressed), manifest_of(items), compressed);
  }

  // What the download folder holds, by name.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    if (!fs::exists(downloads)) return names;
    for (const auto& item : fs::directory_iterator(downloads)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  runtime::Runtime rt{2, 2};
  testing::Sandbox box;
  fs::path downloads = box / "Downloads";
  RecordingJob job;
};

std::string message_of(const Result<fs::path>& result) { return result ? "ok" : result.error().message; }

TEST_F(ReceiveTest, savesFilesByteForByteWithTheZoneMark) {
  // Empty, exactly one block, and one block and a byte; compressible and random data mixed; and
  // a file of more blocks (or plain pieces) than the receive has buffers, each of which is
  // written and hashed before it comes back for the next block, and whose last piece is short.
  Bytes big = text_bytes(BLOCK_SIZE + 1);
  std::copy_n(random_bytes(1000, 3).begin(), 1000, big.begin() + 5000);
  const std::vector<Item> items = {file("empty.txt", ""), file("one.bin", random_bytes(BLOCK_SIZE, 1)),
                                   file("two.txt", big), file("many.bin", random_bytes(10 * PLAIN_PIECE + 3, 4))};
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "compressed" : "plain");
    auto saved = receive_items(items, compressed);
    ASSERT_TRUE(saved) << saved.error().describe();
    EXPECT_EQ(saved->filename(), compressed ? "Ostrel files (2)" : "Ostrel files");
    for (const auto& item : items) {
      EXPECT_EQ(read_file(*saved / item.path), *item.content) << item.path;
      EXPECT_EQ(zone_mark_of(*saved / item.path), ZONE_MARK) << item.path;
    }
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"Ostrel files", "Ostrel files (2)"}));
  ASSERT_EQ(ZONE_MARK.size(), 26u);
}

TEST_F(ReceiveTest, placesASingleItemUnderAFreeName) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(receive_items({file("a.txt", "abc")}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(receive_items({folder("Photos"), folder("Photos/2024"), file("Photos/2024/p.jpg", "jpg")}));
  }
  EXPECT_EQ(listing(), (std::vector<std::string>{"Photos", "Photos (2)", "a (2).txt", "a (3).txt", "a.txt"}));
  EXPECT_EQ(read_file(downloads / "Photos (2)/2024/p.jpg"), to_bytes("jpg"));
  // Two top-level folders are several items.
  auto several = receive_items({folder("x"), folder("y"), file("y/z", "z")});
  ASSERT_TRUE(several);
  EXPECT_EQ(several->filename(), "Ostrel files");
  EXPECT_EQ(read_file(*several / "y/z"), to_bytes("z"));
}

// A receiver killed mid-transfer left its staging folder, with the file's full reserved size, for
// good. A receive made for a job marks its folder, and a resumed receive of that job removes what
// the killed one staged before it stages again; other jobs' folders stay.
TEST_F(ReceiveTest, aResumedReceiveRemovesWhatItsJobStagedBefore) {
  const StagingOwner own{"installation", "job-1"};
  auto staged_by = [&](const std::string& name, const StagingOwner& owner) {
    fs::create_directories(downloads / name);
    std::ofstream(downloads / name / "big.bin") << "partial";
    auto file = real_receive_fs().create_file(downloads / name / std::string(STAGING_MARK));
    ASSERT_TRUE(file);
    ASSERT_TRUE(real_receive_fs().write(file->get(), as_bytes(owner.installation + "\n" + owner.job + "\n")));
  };
  staged_by(".ostrel-Killed", own);
  staged_by(".ostrel-Others", StagingOwner{"installation", "job-2"});
  job.owner = own;

  // While the data arrives, the staging folder holds the mark: the failing file system's path
  // match, which fails nothing here, looks at the folder the file is created in.
  std::optional<StagingOwner> seen;
  testing::FailingFs watching;
  watching.fail(FailingFs::Op::CreateFile, EIO, [&](const fs::path& created) {
    if (created.filename() == "a.txt") seen = read_staging_mark(created.parent_path());
    return false;
  });
  const std::vector<Item> items = {file("a.txt", "abc")};
  ASSERT_TRUE(receive(entry_stream(items, false), manifest_of(items), false, watching));
  EXPECT_EQ(seen, own);
  EXPECT_EQ(listing(), (std::vector<std::string>{".ostrel-Others", "a.txt"}));
}

TEST_F(ReceiveTest, leavesNothingBehindWhenAFileFailsItsHash) {
  const std::vector<Item> items = {file("a.bin", random_bytes(1000, 5)), file("b.bin", "second")};
  const std::string not_verified = "The file didn't pass verification. Send it again.";
  Bytes stream = entry_stream(items, false);
  stream.back() ^= 1;  // the last byte of the last hash
  EXPECT_EQ(message_of(receive(stream, manifest_of(items))), not_verified);
  EXPECT_TRUE(listing().empty());

  // The first file's hash is wrong and the second can't be created: the first failure is told,
  // though the second file was read from the stream while the first was being saved.
  Bytes first_wrong = entry_stream(items, false);
  first_wrong[1000] ^= 1;
  FailingFs disk;
  disk.fail(FailingFs::Op::CreateFile, EIO, [](const fs::path& p) { return p.filename() == "b.bin"; });
  EXPECT_EQ(message_of(receive(first_wrong, manifest_of(items), false, disk)), not_verified);
  EXPECT_TRUE(listing().empty());
}

TEST_F(ReceiveTest, reportsACutStreamAndRemovesTheStagingFolder) {
  const std::vector<Item> items = {file("a.bin", random_bytes(BLOCK_SIZE + 10, 6))};
  const Bytes stream = entry_stream(items, false);
  struct Case {
    const char* what;
    std::size_t keep;
  };
  for (const auto& c : {Case{"inside a block", 1000}, Case{"inside the last block", BLOCK_SIZE + 5},
                        Case{"inside the hash", stream.size() - 1}}) {
    Bytes cut(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(c.keep));
    EXPECT_EQ(message_of(receive(cut, manifest_of(items))), "The transfer was interrupted.") << c.what;
    EXPECT_TRUE(listing().empty()) << c.what;
  }
}

TEST_F(ReceiveTest, checksEveryBlockLength) {
  // A 3-byte file always travels with L = 3; L = n is plain even when the body is valid DEFLATE.
  const Bytes three = to_bytes("abc");
  Bytes stream;
  append_u32(stream, 3);
  append(stream, three);
  append(stream, crypto::blake3_hash(three));
  auto saved = receive(stream, manifest_of({file("t", "abc")}), true);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_EQ(read_file(*saved), three);

  const Bytes data = text_bytes(5000);
  const Bytes body = compress_block(data).value();

  // L = n is plain data even when the body happens to be valid DEFLATE: it is stored as it came.
  Bytes as_is;
  append_u32(as_is, static_cast<std::uint32_t>(body.size()));
  append(as_is, body);
  append(as_is, crypto::blake3_hash(body));
  auto stored = receive(as_is, manifest_of({file("deflate.bin", body)}), true);
  ASSERT_TRUE(stored) << stored.error().describe();
  EXPECT_EQ(read_file(*stored), body);

  struct Case {
    const char* what;
    std::uint32_t length;
    std::string expected;
  };
  for (const auto& c : {Case{"L = 0", 0, std::string(INVALID_BLOCK)}, Case{"L = 1", 1, std::string(INVALID_BLOCK)},
                        Case{"L = 2", 2, std::string(INVALID_BLOCK)},
                        Case{"L above n", 5001, std::string(INVALID_BLOCK)},
                        Case{"L one short of the body", static_cast<std::uint32_t>(body.size() - 1),
                             std::string(INVALID_BLOCK)}}) {
    Bytes bad;
    append_u32(bad, c.length);
    append(bad, body);
    append(bad, crypto::blake3_hash(data));
    EXPECT_EQ(message_of(receive(bad, manifest_of({file("d", data)}), true)), c.expected) << c.what;
  }
  // The same for a block long enough to be inflated on the blocking pool.
  const Bytes long_data = text_bytes(BLOCK_SIZE);
  const Bytes long_body = compress_block(long_data).value();
  Bytes cut;
  append_u32(cut, static_cast<std::uint32_t>(long_body.size() - 1));
  append(cut, Bytes(long_body.begin(), long_body.end() - 1));
  append(cut, crypto::blake3_hash(long_data));
  EXPECT_EQ(message_of(receive(cut, manifest_of({file("l", long_data)}), true)), std::string(INVALID_BLOCK));
  // A stream that ends inside a compressed block's length gives the stream's own error.
  EXPECT_EQ(message_of(receive(Bytes{0, 0}, manifest_of({file("d", data)}), true)), "unexpected end of stream");
  EXPECT_EQ(listing(), (std::vector<std::string>{"deflate.bin", "t"}));
}

TEST_F(ReceiveTest, refusesAnInvalidListBeforeTouchingTheDisk) {
  EXPECT_EQ(message_of(receive({}, Manifest{{{"a/b", 1}}})), "Invalid folder structure.");
  EXPECT_FALSE(fs::exists(downloads));
}

TEST_F(ReceiveTest, givesUpAfterTenThousandTakenNames) {
  fs::create_directory(downloads);
  std::ofstream(downloads / "x.bin").put('x');
  for (int n = 2; n <= 9'999; ++n) std::ofstream(downloads / ("x (" + std::to_string(n) + ").bin")).put('x');
  // A dangling link holds a name too.
  fs::create_symlink(box / "nowhere", downloads / "x (500).bin.tmp");
  fs::remove(downloads / "x (500).bin");
  fs::rename(downloads / "x (500).bin.tmp", downloads / "x (500).bin");

  auto saved = receive_items({file("x.bin", "new")});
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_EQ(saved->filename(), "x (10000).bin");
  EXPECT_EQ(message_of(receive_items({file("x.bin", "newer")})),
            "Too many items already have this name. Choose another folder.");
  EXPECT_EQ(listing().size(), 10'000u);  // no staging folder left
}

TEST_F(ReceiveTest, turnsDiskFailuresIntoTheirMessages) {
  using Op = FailingFs::Op;
  // 12 pieces of a plain transfer, one write each: more than the writes that can be queued ahead,
  // so a failed middle write is seen before the last piece is handed over.
  const std::vector<Item> items = {folder("d"), file("d/a.bin", random_bytes(12 * PLAIN_PIECE, 8)), file("d/b", "b")};
  const auto is = [](std::string name) { return [name](const fs::path& p) { return p.filename() == name; }; };
  struct Case {
    const char* what;
    Op op;
    int errno_value;
    FailingFs::PathMatch match;
    std::size_t skip;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"download folder", Op::CreateFolders, EACCES, {}, 0, "Can't create the download folder."},
      {"staging folder", Op::CreateFolder, EACCES, {}, 0, "Can't write to the download folder."},
      {"received folder", Op::CreateFolder, EIO, is("d"), 0, "Can't create a received folder."},
      {"received file", Op::CreateFile, EIO, is("b"), 0, "Can't create a received file."},
      {"a middle block", Op::Write, ENOSPC, {}, 1, "Can't save this file. Check free space."},
      {"the last block", Op::Write, ENOSPC, {}, 11, "Can't finish saving this file. Check free space."},
      {"the move out", Op::Rename, EACCES, {}, 0, "Can't save this transfer here."},
  };
  for (const auto& c : cases) {
    FailingFs disk;
    disk.fail(c.op, c.errno_value, c.match, c.skip);
    auto saved = receive(entry_stream(items, false), manifest_of(items), false, disk);
    EXPECT_EQ(message_of(saved), c.expected) << c.what;
    if (!saved) {
      EXPECT_FALSE(saved.error().causes.empty()) << c.what;  // the system's error is kept
    }
    EXPECT_TRUE(listing().empty()) << c.what;
  }

  // The disk's failure on a small file comes first even when the stream then breaks inside that
  // file's hash.
  const std::vector<Item> small = {file("a", "first"), file("b", "second")};
  const Bytes whole = entry_stream(small, false);
  const Bytes cut_in_hash(whole.begin(), whole.end() - 10);
  for (const auto& c : std::vector<Case>{
           {"creating the file", Op::CreateFile, EIO, is("b"), 0, "Can't create a received file."},
           {"its only write", Op::Write, ENOSPC, {}, 1, "Can't finish saving this file. Check free space."}}) {
    FailingFs disk;
    disk.fail(c.op, c.errno_value, c.match, c.skip);
    EXPECT_EQ(message_of(receive(cut_in_hash, manifest_of(small), false, disk)), c.expected) << c.what;
    EXPECT_TRUE(listing().empty()) << c.what;
  }

  // A file system without user attributes still receives the file.
  FailingFs no_xattrs;
  no_xattrs.fail(Op::SetXattr, ENOTSUP);
  auto saved = receive(entry_stream(items, false), manifest_of(items), false, no_xattrs);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_EQ(no_xattrs.calls(Op::SetXattr), 2u);
  EXPECT_EQ(zone_mark_of(*saved / "a.bin"), "");

  // Nor does one that can't reserve room for a large file beforehand.
  const std::vector<Item> large = {file("small.bin", "small"), file("large.bin", random_bytes(3 * BLOCK_SIZE + 5, 6))};
  FailingFs no_reserving;
  no_reserving.fail(Op::Reserve, EOPNOTSUPP);
  auto unreserved = receive(entry_stream(large, true), manifest_of(large), true, no_reserving);
  ASSERT_TRUE(unreserved) << unreserved.error().describe();
  EXPECT_EQ(no_reserving.calls(Op::Reserve), 1u);
  EXPECT_EQ(read_file(*unreserved / "large.bin"), *large[1].content);
}

// The real file system, whose one-folder creation (or, with `gate_removal`, whose removal of a
// folder) waits until the test lets it go on.
class GatedFolders final : public ReceiveFs {
 public:
  explicit GatedFolders(bool gate_removal = false) : gate_removal_(gate_removal) {}
  Status create_folders(const fs::path& folder) override { return real_.create_folders(folder); }
  Status create_folder(const fs::path& folder) override {
    if (!gate_removal_) wait_for_go();
    return real_.create_folder(folder);
  }
  Result<base::FileHandle> create_file(const fs::path& file) override { return real_.create_file(file); }
  Result<base::FileHandle> create_temp_file(const fs::path& folder) override { return real_.create_temp_file(folder); }
  void reserve(int fd, std::uint64_t bytes) override { real_.reserve(fd, bytes); }
  Status write(int fd, ByteView data) override { return real_.write(fd, data); }
  Status rename_no_replace(const fs::path& from, const fs::path& to) override {
    return real_.rename_no_replace(from, to);
  }
  bool exists(const fs::path& path) override { return real_.exists(path); }
  Status set_xattr(const fs::path& path, std::string_view name, ByteView value) override {
    return real_.set_xattr(path, name, value);
  }
  void remove_all(const fs::path& path) override {
    if (gate_removal_) wait_for_go();
    real_.remove_all(path);
    removed = true;
  }

  std::binary_semaphore entered{0};
  std::binary_semaphore go{0};
  std::atomic<bool> removed{false};

 private:
  void wait_for_go() {
    entered.release();
    go.acquire();
  }
  const bool gate_removal_;
  ReceiveFs& real_ = real_receive_fs();
};

TEST_F(ReceiveTest, removesTheStagingFolderWhenAbandoned) {
  auto [writer, reader] = runtime::byte_pipe(1 << 16);
  PipeSource source(reader);
  ProgressReporter progress(job, runtime::real_clock());
  const Manifest big{{{"big.bin", 10 * BLOCK_SIZE}}};
  auto handle = runtime::spawn(rt.executor(), receive_files(source, big, downloads, false, job, progress));
  // Half a block arrives, then nothing more.
  Bytes half(BLOCK_SIZE / 2, 7);
  ASSERT_TRUE(rt.block_on(writer.write_all(half)));

  const auto wait_for = [&](auto condition) {
    for (int i = 0; i < 2'000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };
  ASSERT_TRUE(wait_for([&] { return listing().size() == 1; }));
  EXPECT_TRUE(listing().front().starts_with(STAGING_PREFIX));
  handle.abort();
  EXPECT_TRUE(wait_for([&] { return handle.is_finished() && listing().empty(); }));

  // Abandoned while the staging folder is still being made: the job that makes it removes it.
  GatedFolders gated;
  auto [writer2, reader2] = runtime::byte_pipe(1 << 16);
  PipeSource source2(reader2);
  auto early = runtime::spawn(rt.executor(), receive_files(source2, big, downloads, false, job, progress, gated));
  gated.entered.acquire();
  early.abort();
  EXPECT_TRUE(wait_for([&] { return early.is_finished(); }));
  gated.go.release();
  EXPECT_TRUE(wait_for([&] { return gated.removed.load() && listing().empty(); }));
}

// The removal of an abandoned receive's staging folder ran on in a task nobody owned, so a
// shut-down could end the program in the middle of it.
TEST_F(ReceiveTest, theDiskWorkAnAbandonedReceiveLeavesIsTrackedUntilItEnds) {
  GatedFolders gated(true);
  auto [writer, reader] = runtime::byte_pipe(1 << 16);
  PipeSource source(reader);
  ProgressReporter progress(job, runtime::real_clock());
  const Manifest big{{{"big.bin", 10 * BLOCK_SIZE}}};
  auto handle = runtime::spawn(rt.executor(), receive_files(source, big, downloads, false, job, progress, gated));
  // The pipe holds 64 KiB: once half a block is in, the receive has read from it, after making
  // its staging folder, and waits for the rest.
  ASSERT_TRUE(rt.block_on(writer.write_all(Bytes(BLOCK_SIZE / 2, 7))));
  ASSERT_EQ(listing().size(), 1u);
  handle.abort();
  gated.entered.acquire();  // the removal has begun, and is held

  auto idle = runtime::spawn(rt.executor(), job.tracker.wait_idle());
  EXPECT_GE(job.tracker.running(), 1u);
  EXPECT_FALSE(idle.is_finished());
  gated.go.release();
  ASSERT_TRUE(rt.block_on(idle.join()));
  EXPECT_TRUE(gated.removed.load());
  EXPECT_TRUE(listing().empty());
}

TEST_F(ReceiveTest, checksTheFolderStream) {
  // A folder in a compressed transfer selects folder mode. The allowance is
  // T + T/20 + 256 * entries + 8,389,632; here T = 100 and there are 2 entries.
  const Manifest manifest = manifest_of({folder("f"), file("f/x", Bytes(100, 1))});
  const auto chunk = [](Bytes& out, std::size_t length, std::uint64_t progress) {
    append_u32(out, static_cast<std::uint32_t>(length));
    append_u64(out, progress);
    append(out, Bytes(length, 0x5a));
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint64_t>> chunks;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"a chunk over 262,144 bytes", {{BLOCK_SIZE + 1, 0}}, "Folder data exceeds the offer."},
      {"progress going back", {{10, 50}, {10, 49}}, "Invalid folder progress."},
      {"progress beyond the total", {{10, 101}}, "Invalid folder progress."},
      {"equal progress values and p = T", {{10, 100}, {10, 100}}, "The folder didn't pass verification."},
  };
  for (const auto& c : cases) {
    Bytes stream;
    for (auto [length, progress] : c.chunks) chunk(stream, length, progress);
    append_u32(stream, 0);
    append(stream, Bytes(32, 0));  // a wrong archive hash
    append(stream, Bytes(32, 0));
    job.saving = 0;
    EXPECT_EQ(message_of(receive(stream, manifest, true)), c.expected) << c.what;
    EXPECT_EQ(job.saving, 0) << c.what;
    EXPECT_TRUE(listing().empty()) << c.what;
  }

  // Exactly the allowance is accepted; one byte more is not.
  const std::uint64_t allowance = 100 + 5 + 256 * 2 + 8'389'632;
  Bytes stream;
  std::uint64_t sent = 0;
  for (; sent + BLOCK_SIZE <= allowance; sent += BLOCK_SIZE) chunk(stream, BLOCK_SIZE, 0);
  chunk(stream, static_cast<std::size_t>(allowance - sent), 0);
  Bytes over = stream;
  append_u32(stream, 0);
  append(stream, Bytes(32, 0));
  append(stream, Bytes(32, 0));
  EXPECT_EQ(message_of(receive(stream, manifest, true)), "The folder didn't pass verification.");
  chunk(over, 1, 0);
  EXPECT_EQ(message_of(receive(over, manifest, true)), "Folder data exceeds the offer.");
  EXPECT_TRUE(listing().empty());
}

TEST_F(ReceiveTest, unpacksAFolderTransfer) {
  const fs::path tree = box / "send/Album";
  fs::create_directories(tree / "inner/empty");
  const Bytes photo = random_bytes(BLOCK_SIZE + 3, 11);
  const Bytes notes = text_bytes(300'000);
  testing::write_file(tree / "inner/photo.jpg", photo);
  testing::write_file(tree / "notes.txt", notes);
  testing::write_file(tree / "empty.txt", {});
  std::vector<fs::path> picks = {tree};
  auto prepared = prepare_send_list(picks);
  ASSERT_TRUE(prepared) << prepared.error().describe();
  auto stream = testing::folder_stream(*prepared);
  ASSERT_TRUE(stream) << stream.error().describe();

  auto saved = receive(*stream, prepared->manifest, true);
  ASSERT_TRUE(saved) << saved.error().describe();
  EXPECT_EQ(*saved, downloads / "Album");
  EXPECT_EQ(job.saving, 1);
  EXPECT_EQ(read_file(*saved / "inner/photo.jpg"), photo);
  EXPECT_EQ(read_file(*saved / "notes.txt"), notes);
  EXPECT_TRUE(fs::is_directory(*saved / "inner/empty"));
  EXPECT_EQ(zone_mark_of(*saved / "notes.txt"), ZONE_MARK);
  EXPECT_EQ(listing(), (std::vector<std::string>{"Album"}));

  // A file hash that differs: the unpacking refuses it and nothing is left.
  Bytes wrong = *stream;
  wrong.back() ^= 1;
  EXPECT_FALSE(receive(wrong, prepared->manifest, true));
  EXPECT_EQ(listing(), (std::vector<std::string>{"Album"}));
}

TEST(ProgressReporterTest, reportsAtMostEvery140Milliseconds) {
  runtime::ManualClock clock;
  RecordingJob job;
  ProgressReporter reporter(job, clock);
  // 0 ms: held back; 139 ms: held back; 140 ms: reported; 200 ms: held back; 280 ms: reported.
  reporter.report(1);
  clock.advance(std::chrono::milliseconds(139));
  reporter.report(2);
  clock.advance(std::chrono::milliseconds(1));
  reporter.report(3);
  clock.advance(std::chrono::milliseconds(60));
  report_folder_progress(reporter, 4);
  clock.advance(std::chrono::milliseconds(80));
  report_folder_progress(reporter, 5);
  EXPECT_EQ(job.reports, (std::vector<std::uint64_t>{3, 5}));
}

}  // namespace
}  // namespace ostrel::files
