/*
 * Tests the unpacking of a received folder archive by building archives in memory with ZipWriter,
 * patching their records and comparing the result with a manifest and a list of file hashes. The
 * fixture writes each archive to an unnamed file inside the staging folder, then drives run_unpack
 * to its end on the shared runtime. One test calls unpack_folder directly, and the two differ in
 * cleanup: after a failure run_unpack removes the staging folder, while unpack_folder leaves its
 * partial file there. Manifest, archive and hashes must describe the same entries in the same
 * order, with hashes for files alone, so a test that changes one of them must keep the others in
 * step or expect a refusal.
 */
#include "files/unpack/unpack_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <chrono>
#include <thread>

#include "archive_fixtures.hpp"
#include "files/pack/zip_format.hpp"
#include "files/pack/zip_writer.hpp"
#include "runtime/runtime.hpp"
#include "support/failing_fs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;
using crypto::Blake3Digest;
using zip::detail::get16;
using zip::detail::get32;

// ---------------------------------------------------------------------------------------------
// Archives made with the writer, and patches to their records.

struct Item {
  // write_archive adds the slash for a folder. A file item's path is written as it stands, which
  // lets a test store a file under a name that ends in "/".
  std::string path;               // without the trailing "/" of a folder
  // Empty bytes are not the same as absent: they make a file of size 0, which has a manifest size
  // and a hash, while a folder has neither.
  std::optional<Bytes> content;   // absent: a folder
  zip::Method method = zip::Method::Stored;
};

// Writes the items in the order given, so item i is also central directory header i, which the
// patches below rely on. The writer's failures are reported as test failures without stopping the
// function.
Bytes write_archive(const std::vector<Item>& items) {
  testing::MemorySink sink;
  zip::ZipWriter writer(sink);
  for (const Item& item : items) {
    if (!item.content) {
      EXPECT_TRUE(writer.add_folder(item.path + "/"));
      continue;
    }
    // Folders have been dealt with by the continue above, so the content is present and may be
    // dereferenced here.
    EXPECT_TRUE(writer.start_file(item.path, item.method, false));
    EXPECT_TRUE(writer.write(*item.content));
  }
  EXPECT_TRUE(writer.finish());
  return sink.bytes;
}

// Overwrites two bytes in place, low byte first as ZIP stores its numbers. Both bytes must already
// exist, since nothing is appended; 0x1234 at 8 puts 0x34 at 8 and 0x12 at 9.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first, so the four bytes are little-endian as a whole.
void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v));
  set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// Finds the classic end record by its fixed size alone, which holds only while no archive comment
// follows it. A patch that appends bytes has to ask for this position before it grows the archive.
std::size_t end_record(const Bytes& b) { return b.size() - zip::END_SIZE; }

// Where the i-th central directory header starts.
std::size_t central_header(const Bytes& b, std::size_t i) {
  // Offset 16 of the end record holds where the central directory starts, counted from the start
  // of the archive.
  std::size_t at = get32(b, end_record(b) + 16);
  // Each header is followed by its name, extra field and comment, whose lengths are at 28, 30 and
  // 32, so the i-th header is reached only by stepping over those before it. The index isn't
  // checked against the entry count.
  for (; i > 0; --i) at += zip::CENTRAL_HEADER_SIZE + get16(b, at + 28) + get16(b, at + 30) + get16(b, at + 32);
  return at;
}

// Replaces the classic end record by zip64 end records and a classic one that defers to them.
Bytes with_zip64_end(Bytes b, std::uint64_t count) {
  // Size and offset of the directory have to be read before the resize cuts off the record that
  // holds them.
  const std::size_t end = end_record(b);
  const std::uint32_t size = get32(b, end + 12);
  const std::uint32_t offset = get32(b, end + 16);
  b.resize(end);
  // The new record starts where the old one stood, directly after the central directory; the
  // locator below points back to this position.
  const std::uint64_t record_at = b.size();
  using zip::detail::put16;
  using zip::detail::put32;
  using zip::detail::put64;
  put32(b, zip::ZIP64_END_SIGNATURE);
  // The record's size field doesn't count the signature and itself: 56 bytes in all, less 4 and 8,
  // gives 44.
  put64(b, 44);
  put16(b, zip::VERSION_MADE_BY);
  put16(b, zip::VERSION_NEEDED_ZIP64);
  put32(b, 0);
  put32(b, 0);
  // The count is written twice, for this disk and for the whole archive. It comes from the caller,
  // so a test can make it disagree with the directory.
  put64(b, count);
  put64(b, count);
  put64(b, size);
  put64(b, offset);
  // The locator, a fixed 20 bytes between the zip64 record and the classic one: signature, disk
  // number, the record's offset and the number of disks.
  put32(b, zip::ZIP64_LOCATOR_SIGNATURE);
  put32(b, 0);
  put64(b, record_at);
  put32(b, 1);
  put32(b, zip::END_SIGNATURE);
  put32(b, 0);
  // Counts, size and offset are all set to their highest value, which in ZIP means that the real
  // value is in the zip64 record.
  put16(b, zip::MAX16);
  put16(b, zip::MAX16);
  put32(b, zip::MAX32);
  put32(b, zip::MAX32);
  put16(b, 0);
  return b;
}

// ---------------------------------------------------------------------------------------------

class UnpackFolderTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: the two paths below are built from the sandbox,
  // and items copies text and random, so these have to stay ahead of their users.
  ostrel::testing::Sandbox sandbox;
  fs::path downloads = sandbox / "Downloads";
  // Lies inside downloads, so an empty downloads folder after a failure also proves that the
  // staging folder is gone.
  fs::path staging = downloads / ".ostrel-Ab12Cd";

  // With reads of 262,144 bytes this file takes three and the random one two, so both cross the
  // edge of a read.
  const Bytes text = testing::text_bytes(600'000);
  const Bytes random = testing::random_bytes(300'000);
  std::vector<Item> items = {
      {"docs", std::nullopt},
      {"docs/text.txt", text, zip::Method::Deflated},
      {"docs/random.bin", random, zip::Method::Stored},
      {"docs/empty", Bytes{}, zip::Method::Stored},
      {"docs/sub", std::nullopt},
  };

  void SetUp() override { fs::create_directories(downloads); }

  // Folders get no size and an empty file gets size 0, which is how the manifest tells them apart.
  static Manifest manifest_of(const std::vector<Item>& items) {
    Manifest manifest;
    for (const Item& item : items) {
      manifest.entries.push_back({item.path, item.content ? std::optional<std::uint64_t>(item.content->size()) : std::nullopt});
    }
    return manifest;
  }
  // Folders are skipped, so a file's place here can be lower than its place in the manifest:
  // "docs/random.bin" is entry 2 but hash 1.
  static std::vector<Blake3Digest> hashes_of(const std::vector<Item>& items) {
    std::vector<Blake3Digest> hashes;
    for (const Item& item : items) {
      if (item.content) hashes.push_back(crypto::blake3_hash(*item.content));
    }
    return hashes;
  }

  // The archive as the receiver holds it: an unnamed temporary file inside the staging folder.
  base::FileHandle archive_file(const Bytes& archive) {
    // The staging folder has to exist first, as O_TMPFILE takes a directory to create the unnamed
    // file in. Such a file has no directory entry and vanishes when its last descriptor is closed.
    fs::create_directories(staging);
    base::FileHandle file(::open(staging.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    EXPECT_TRUE(file.valid());
    EXPECT_TRUE(base::write_all(file.get(), archive));
    return file;
  }

  // Runs one whole unpacking and waits for it, so the references to the manifest and the disk stay
  // valid throughout. A test that needs disk failures passes its own disk.
  Result<fs::path> unpack(const Bytes& archive, const Manifest& manifest, std::vector<Blake3Digest> hashes,
                          ReceiveFs& disk = real_receive_fs()) {
    auto file = archive_file(archive);
    return testing::archive_runtime().block_on(
        run_unpack(std::move(file), std::move(hashes), staging, staging, manifest, disk));
  }
};

// The second round repeats the first with zip64 end records, which must give the same tree
// although the archive is far too small to need them.
TEST_F(UnpackFolderTest, createsExactlyTheOfferedEntries) {
  for (bool zip64 : {false, true}) {
    Bytes archive = write_archive(items);
    if (zip64) archive = with_zip64_end(std::move(archive), items.size());
    auto unpacked = unpack(archive, manifest_of(items), hashes_of(items));
    ASSERT_TRUE(unpacked) << unpacked.error().describe();
    EXPECT_EQ(*unpacked, staging);
    EXPECT_EQ(testing::read_file(staging / "docs" / "text.txt"), text);
    EXPECT_EQ(testing::read_file(staging / "docs" / "random.bin"), random);
    EXPECT_EQ(fs::file_size(staging / "docs" / "empty"), 0u);
    EXPECT_TRUE(fs::is_directory(staging / "docs" / "sub"));
    std::size_t count = 0;
    // Counts folders as well as files, so an extra entry of either sort would raise it above the
    // five items.
    for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) ++count;
    EXPECT_EQ(count, items.size());  // the archive itself was never named
    // Clears the tree so that the zip64 round starts from nothing and can't pass on files left by
    // the first.
    fs::remove_all(staging);
  }
}

// What pack_folder streams, unpack_folder takes back: the same tree, byte for byte.
TEST_F(UnpackFolderTest, unpacksWhatThePackerWrote) {
  // The tree's own name is part of each entry: a file at tree/deep/text.txt is expected at
  // staging/tree/deep/text.txt, hence the path relative to the sandbox below.
  const fs::path tree = sandbox / "tree";
  fs::create_directories(tree / "deep" / "er");
  testing::write_file(tree / "deep" / "text.txt", text);
  testing::write_file(tree / "deep" / "er" / "random.bin", random);
  testing::write_file(tree / "empty", {});
  const Prepared prepared = testing::prepare(tree);
  const testing::Packed packed = testing::pack(prepared);
  ASSERT_TRUE(packed.hashes);
  auto unpacked = unpack(packed.archive(), prepared.manifest, *packed.hashes);
  ASSERT_TRUE(unpacked) << unpacked.error().describe();
  for (const Source& source : prepared.sources) {
    EXPECT_EQ(testing::read_file(staging / fs::relative(source.path, sandbox.path())), testing::read_file(source.path));
  }
}

// Files a little over one read of the unpacker: all their compressed input is taken in while the
// first read's room runs out, and the bytes the inflater still holds must come out on the next.
TEST_F(UnpackFolderTest, unpacksDeflatedFilesThatEndJustPastARead) {
  // One read is 262,144 bytes, so these run past it by 21, 34, 56, 1 and 2 bytes. Zeros deflate to
  // very little, which lets the input end well before the output does.
  const std::vector<Bytes> contents = {Bytes(262'165, 0), Bytes(262'178, 0), Bytes(262'200, 0),
                                       testing::text_bytes(262'145), testing::text_bytes(262'146)};
  for (const Bytes& content : contents) {
    SCOPED_TRACE(content.size());
    const std::vector<Item> one = {{"f", content, zip::Method::Deflated}};
    auto unpacked = unpack(write_archive(one), manifest_of(one), hashes_of(one));
    ASSERT_TRUE(unpacked) << unpacked.error().describe();
    EXPECT_EQ(testing::read_file(staging / "f"), content);
    fs::remove_all(staging);
  }
}

// Without files there is nothing to verify, so an empty hash list is complete and not one too
// short.
TEST_F(UnpackFolderTest, unpacksFoldersOnlyWithNoHashes) {
  const std::vector<Item> folders = {{"a", std::nullopt}, {"a/b", std::nullopt}, {"c", std::nullopt}};
  auto unpacked = unpack(write_archive(folders), manifest_of(folders), {});
  ASSERT_TRUE(unpacked) << unpacked.error().describe();
  EXPECT_TRUE(fs::is_directory(staging / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(staging / "c"));
}

// Every refusal, on an archive from the writer patched afterwards. Each leaves the download
// folder as empty as it was.
TEST_F(UnpackFolderTest, refusesArchivesThatDifferFromTheOffer) {
  // For the five items this is 1,280 + 4,194,304 = 4,195,584 bytes; the cases below set the
  // directory size to exactly this and to one more.
  const std::uint64_t bound = 256 * items.size() + 4'194'304;  // D
  // The upper half of a ZIP entry's external attributes holds the Unix mode; 0120000 is the file
  // type of a symbolic link.
  const std::uint32_t symlink = 0120777u << 16;
  struct Case {
    const char* what;
    std::function<void(Bytes&, Manifest&, std::vector<Blake3Digest>&)> patch;
    const char* message;
  };
  // Patches one field of the i-th central header. Flags and method are two bytes each and side by
  // side at 8 and 10, so they need wide = false: a four-byte write would change the field after
  // them too.
  auto central = [](std::size_t i, std::size_t field, std::uint32_t value, bool wide = true) {
    return [=](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
      const std::size_t at = central_header(b, i) + field;
      wide ? set32(b, at, value) : set16(b, at, static_cast<std::uint16_t>(value));
    };
  };
  // Sets both counts of the end record, for this disk and in total, so that they still agree with
  // each other and differ only from the five entries offered.
  auto end_count = [](std::uint16_t count) {
    return [=](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
      set16(b, end_record(b) + 8, count);
      set16(b, end_record(b) + 10, count);
    };
  };
  auto end_size = [](std::uint32_t size) {
    return [=](Bytes& b, Manifest&, std::vector<Blake3Digest>&) { set32(b, end_record(b) + 12, size); };
  };
  const Case cases[] = {
      {"an archive comment",
       [](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
         // The comment length is set before the five bytes are appended, because end_record
         // measures from the end of the archive.
         set16(b, end_record(b) + 20, 5);
         for (char c : std::string_view("hello")) b.push_back(static_cast<std::uint8_t>(c));
       },
       "Invalid folder data."},
      {"one entry more", end_count(6), "Unexpected folder entries."},
      {"one entry less", end_count(4), "Unexpected folder entries."},
      {"a directory of D + 1 bytes", end_size(static_cast<std::uint32_t>(bound + 1)), "Invalid folder directory."},
      // D itself passes the bound; the reader then finds no directory of that size.
      {"a directory of D bytes", end_size(static_cast<std::uint32_t>(bound)), "Couldn't read the folder."},
      {"0xFFFF entries and no zip64 record", end_count(0xFFFF), "Missing folder directory."},
      {"a zip64 record counting one entry more",
       [](Bytes& b, Manifest& m, std::vector<Blake3Digest>&) { b = with_zip64_end(std::move(b), m.entries.size() + 1); },
       "Invalid large folder directory."},
      {"data in front of the archive",
       [](Bytes& b, Manifest&, std::vector<Blake3Digest>&) { b.insert(b.begin(), 16, 0); },
       "Folder contents don't match the offer."},
      {"entries in another order",
       [](Bytes&, Manifest& m, std::vector<Blake3Digest>& h) {
         // Swaps the hashes of the same two files as well, at indexes one lower because the folder
         // "docs" has none. Only the order then differs from the archive.
         std::swap(m.entries[1], m.entries[2]);
         std::swap(h[0], h[1]);
       },
       "Folder contents don't match the offer."},
      {"a folder entry named without \"/\"",
       [](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
         // "docs/sub/" becomes "docs/subx"
         const std::size_t at = central_header(b, 4);
         // The name follows the fixed header, so its last byte, the slash, is at header size plus
         // name length minus one.
         b[at + zip::CENTRAL_HEADER_SIZE + get16(b, at + 28) - 1] = 'x';
       },
       "Folder contents don't match the offer."},
      {"a size off by one", central(2, 24, 300'001), "Folder contents don't match the offer."},
      {"method 12", central(1, 10, 12, false), "Folder contents don't match the offer."},
      {"the encrypted flag", central(2, 8, zip::FLAG_ENCRYPTED | zip::FLAG_DATA_DESCRIPTOR | zip::FLAG_UTF8, false),
       "Folder contents don't match the offer."},
      {"a symbolic link mode", central(2, 38, symlink), "Folder contents don't match the offer."},
      {"overlapping regions",
       [](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
         // Gives entry 2 the local header offset of entry 1, so both claim the same bytes of the
         // archive.
         set32(b, central_header(b, 2) + 42, get32(b, central_header(b, 1) + 42));
       },
       "Folder contents don't match the offer."},
      {"a folder entry with data",
       [this](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
         auto changed = items;
         changed[4] = {"docs/sub/", to_bytes("x")};  // a file entry named as the folder
         b = write_archive(changed);
         // The writer made this entry a file, so the folder attributes and a size of 0 are patched
         // in to match the offer. That gets it past the comparison with the manifest, and the byte
         // still stored is what is refused.
         set32(b, central_header(b, 4) + 38, zip::FOLDER_ATTRIBUTES);
         set32(b, central_header(b, 4) + 24, 0);  // uncompressed size; the stored byte stays
       },
       "Unexpected folder data."},
      {"compressed data cut short", central(1, 20, 100), "A file in the folder was incomplete."},
      {"a hash mismatch",
       [](Bytes&, Manifest&, std::vector<Blake3Digest>& h) { h[1][31] ^= 1; },
       "A file in the folder didn't pass verification."},
      {"one hash too few", [](Bytes&, Manifest&, std::vector<Blake3Digest>& h) { h.pop_back(); },
       "A file in the folder didn't pass verification."},
      {"a changed byte of stored data",
       [](Bytes& b, Manifest&, std::vector<Blake3Digest>&) {
         // Goes from the central header to the local one, then past its fixed part and its name,
         // whose length is at 26, to flip a bit within the stored content. The CRC-32 failure is
         // expected here, not the hash mismatch that the same change would also cause.
         const std::size_t at = get32(b, central_header(b, 2) + 42);
         b[at + zip::LOCAL_HEADER_SIZE + get16(b, at + 26) + 7] ^= 1;
       },
       "A folder archive entry failed its CRC-32 check."},
  };
  for (const Case& c : cases) {
    // Archive, manifest and hashes are made anew for each case, so a patch can't leak into the
    // next one.
    Bytes archive = write_archive(items);
    Manifest manifest = manifest_of(items);
    auto hashes = hashes_of(items);
    c.patch(archive, manifest, hashes);
    auto unpacked = unpack(archive, manifest, hashes);
    ASSERT_FALSE(unpacked) << c.what;
    EXPECT_EQ(unpacked.error().message, c.message) << c.what << ": " << unpacked.error().describe();
    // archive_file created the staging folder in here, so this holds only if the unpacking removed
    // it again.
    EXPECT_TRUE(fs::is_empty(downloads)) << c.what;
  }
}

// Disk failures while entries are created and written; each removes the staging folder.
TEST_F(UnpackFolderTest, reportsDiskFailuresInItsOwnWords) {
  using Op = testing::FailingFs::Op;
  struct Case {
    Op op;
    int errno_value;
    const char* message;
  };
  const Case cases[] = {
      {Op::CreateFile, EEXIST, "Couldn't create a received file."},
      {Op::Write, ENOSPC, "Couldn't save the folder. Check free space."},
      {Op::CreateFolder, EIO, "mkdir: Input/output error"},  // the system's own words
  };
  for (const Case& c : cases) {
    testing::FailingFs disk;
    disk.fail(c.op, c.errno_value);
    auto unpacked = unpack(write_archive(items), manifest_of(items), hashes_of(items), disk);
    ASSERT_FALSE(unpacked);
    // The error keeps the errno value even where the message is replaced by the unpacker's own
    // words.
    EXPECT_EQ(unpacked.error().code, c.errno_value);
    EXPECT_EQ(unpacked.error().message, c.message);
    EXPECT_TRUE(fs::is_empty(downloads)) << c.message;
  }
}

// One 64 MiB file that inflates quickly, so a test can catch its unpacking half way.
Bytes big_archive() {
  // The same 1 MiB block is written 64 times, so the test never holds the 64 MiB of content in
  // memory.
  const Bytes block = testing::text_bytes(1 << 20);
  testing::MemorySink sink;
  zip::ZipWriter writer(sink);
  EXPECT_TRUE(writer.start_file("big.txt", zip::Method::Deflated, false));
  for (int i = 0; i < 64; ++i) EXPECT_TRUE(writer.write(block));
  EXPECT_TRUE(writer.finish());
  return sink.bytes;
}
// 64 << 20 is 67,108,864, the exact size of the content above. Being at namespace scope, it
// outlives a spawned task that is still running when its test lets go of it.
const Manifest BIG_MANIFEST{{{"big.txt", std::uint64_t{64} << 20}}};

// Waits, within a generous bound, until `done` holds.
bool eventually(const std::function<bool()>& done) {
  // Sleeps at least 20 seconds in total before giving up. The condition is tried once more after
  // the last sleep, so a change during that sleep still counts.
  for (int i = 0; i < 20'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// A stop requested while a large file is written takes effect within one 262,144-byte read.
TEST_F(UnpackFolderTest, stopsWithinOneReadWhenCancelled) {
  const Bytes archive_bytes = big_archive();
  const Manifest& manifest = BIG_MANIFEST;
  const fs::path target = staging / "big.txt";

  {  // cancelled before it starts: nothing is created
    runtime::CancellationToken token;
    token.cancel();
    // Calls unpack_folder itself, which doesn't remove the staging folder, so the second half of
    // the test can look at the file left behind.
    auto st = unpack_folder(archive_file(archive_bytes), {Blake3Digest{}}, staging, manifest.entries, token);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "Transfer cancelled.");
    EXPECT_FALSE(fs::exists(target));
  }

  runtime::CancellationToken token;
  Status result;
  std::atomic<bool> done = false;
  base::FileHandle archive = archive_file(archive_bytes);
  // The job works on references to locals of this test, so it must be joined before any assertion
  // can return from the function.
  std::thread job([&] {
    result = unpack_folder(std::move(archive), {Blake3Digest{}}, staging, manifest.entries, token);
    done = true;
  });
  std::uint64_t size_at_cancel = 0;
  // Also ends when the job finishes early, so a failed unpacking can't leave this loop waiting for
  // a file that never grows.
  while (!done) {
    struct stat st {};
    // Waits for the first of the 64 MiB, so the cancellation falls in the middle of the writing.
    if (::stat(target.c_str(), &st) == 0 && st.st_size >= (1 << 20)) {
      token.cancel();
      ::stat(target.c_str(), &st);
      // The size is taken again after the cancel, since the file may have grown since the check.
      // Measured this late, it can't be below the size at the moment of cancelling, so at most one
      // more read may be added to it.
      size_at_cancel = static_cast<std::uint64_t>(st.st_size);
      break;
    }
    std::this_thread::yield();
  }
  job.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Transfer cancelled.");
  EXPECT_LE(fs::file_size(target), size_at_cancel + UNPACK_BUFFER_SIZE);
}

// Dropping the receive that awaits run_unpack cancels the unpacking, which then removes the
// staging folder with the partial file and the archive.
TEST_F(UnpackFolderTest, removesTheStagingFolderWhenTheReceiveIsAbandoned) {
  auto handle = runtime::spawn(testing::archive_runtime().executor(),
                               run_unpack(archive_file(big_archive()), {Blake3Digest{}}, staging, staging, BIG_MANIFEST));
  // The abort has to wait until the file exists; otherwise it could come before the unpacking
  // starts and test nothing.
  ASSERT_TRUE(eventually([&] { return fs::exists(staging / "big.txt"); }));
  handle.abort();
  // The removal isn't done by the time abort returns, so both outcomes are polled for.
  EXPECT_TRUE(eventually([&] { return !fs::exists(staging); }));
  EXPECT_TRUE(eventually([&] { return handle.is_finished(); }));
}

// A receive dropped just as the unpacking ends: the job hands the finished folder to the
// receive itself, and removes it when the receive is no longer there to take it.
TEST_F(UnpackFolderTest, handsTheFinishedFolderOverOrRemovesIt) {
  for (bool taken : {true, false}) {
    SCOPED_TRACE(taken ? "taken" : "refused");
    // Removes what the round before left, as a folder that was taken stays on disk.
    fs::remove_all(staging);
    std::optional<fs::path> offered;
    auto take = [&](const fs::path& folder) {
      offered = folder;
      return taken;
    };
    auto unpacked = testing::archive_runtime().block_on(run_unpack(archive_file(write_archive(items)),
                                                                   hashes_of(items), staging, staging,
                                                                   manifest_of(items), real_receive_fs(), take));
    // Reset for each round, so this shows that the callback was called with the staging folder
    // both times, whether it then took it or not.
    EXPECT_EQ(offered, staging);
    if (taken) {
      ASSERT_TRUE(unpacked) << unpacked.error().describe();
      EXPECT_EQ(testing::read_file(staging / "docs" / "text.txt"), text);
    } else {
      ASSERT_FALSE(unpacked);
      EXPECT_EQ(unpacked.error().message, "Transfer cancelled.");
      EXPECT_FALSE(fs::exists(staging));
    }
  }
}

}  // namespace
}  // namespace ostrel::files
