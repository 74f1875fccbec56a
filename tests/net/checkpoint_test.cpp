// Transfer checkpoints: opening and checking the "<id>.part" file, replaying its records and
// spooling live data into it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/codecs.hpp"
#include "crypto/ed25519.hpp"
#include "model/core.hpp"
#include "model/outbox/record.hpp"
#include "net/resume/checkpoint.hpp"
#include "runtime/pipe.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view JOB_ID = "Q2hlY2twb2ludC10ZXN0MQ";

// A single file of `bytes` bytes.
files::Manifest one_file(std::uint64_t bytes) { return files::Manifest{{files::Entry{"a.bin", bytes}}}; }

Bytes pattern(std::size_t size, std::uint8_t seed = 7) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 9));
  return bytes;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Standard output of a shell command.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[256];
  while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  ::pclose(pipe);
  return out;
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    ASSERT_TRUE(loaded) << loaded.error().describe();
    core = *loaded;
  }

  fs::path part() const { return model::part_path(core->data_dir, JOB_ID); }

  // The checkpoint records this installation stores for the whole records of `stream`.
  Bytes records_of(const Bytes& stream) const {
    const crypto::SecretKey key = checkpoint_key(core->identity, JOB_ID);
    Bytes out;
    for (std::size_t at = 0; at + CHECKPOINT_DATA <= stream.size(); at += CHECKPOINT_DATA) {
      const ByteView data(stream.data() + at, CHECKPOINT_DATA);
      const CheckpointTag tag = checkpoint_tag(key, at, data);
      out.insert(out.end(), data.begin(), data.end());
      out.insert(out.end(), tag.begin(), tag.end());
    }
    return out;
  }

  Result<OpenedCheckpoint> open(const files::Manifest& manifest, runtime::CancellationToken job = {}) {
    return rt.block_on(open_checkpoint(*core, JOB_ID, manifest, std::move(job)));
  }

  // Runs spool_records with `live` as the whole live stream, then reads what the saver would: the
  // stored records through a ReplaySource, record by record, then what the spool handed on.
  // Gives the first failure of the spool or the replay, and every byte that reached the saver.
  std::pair<Status, Bytes> spool(OpenedCheckpoint& checkpoint, const Bytes& live) {
    auto [live_writer, live_reader] = runtime::byte_pipe(live.size() + 1);
    EXPECT_TRUE(rt.block_on(live_writer.write_all(ByteView(live))));
    live_writer.close();
    auto [metered, meter] = rate::meter_reader(std::move(live_reader), runtime::real_clock());
    // Room for every piece: nothing takes them while the spool runs.
    auto [to_saver, from_spool] = runtime::bounded_channel<LiveBytes>(live.size() / 1'000 + 16);
    Status result = rt.block_on(spool_records(checkpoint, metered, to_saver));
    to_saver.close();
    LiveSource spooled(from_spool);
    ReplaySource source(checkpoint, spooled);
    Bytes saved;
    Bytes record(CHECKPOINT_DATA);
    for (std::uint64_t at = 0; at < checkpoint.resume_offset; at += CHECKPOINT_DATA) {
      Status replayed = rt.block_on(source.read_exact(record));
      if (!replayed) return {result ? replayed : result, std::move(saved)};
      saved.insert(saved.end(), record.begin(), record.end());
    }
    for (;;) {
      auto piece = rt.block_on(from_spool.recv());
      if (!piece || !*piece) break;
      const ByteView bytes = (*piece)->bytes();
      saved.insert(saved.end(), bytes.begin(), bytes.end());
    }
    return {std::move(result), std::move(saved)};
  }

  testing::Sandbox sandbox;
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  std::shared_ptr<model::Core> core;
};

TEST_F(CheckpointTest, openCutsATornRecordAndGivesTheResumeOffset) {
  struct Case {
    std::optional<std::size_t> stored;  // none: no file yet
    std::uint64_t kept;
    std::uint64_t resume;
  };
  for (const Case& c : {Case{std::nullopt, 0, 0}, Case{300'000, 262'208, 262'144}, Case{131'104, 131'104, 131'072},
                        Case{131'103, 0, 0}}) {
    SCOPED_TRACE(c.stored.value_or(0));
    fs::remove(part());
    if (c.stored) {
      // Whole records as this installation writes them, then the torn rest.
      Bytes stored = records_of(pattern(*c.stored / CHECKPOINT_RECORD * CHECKPOINT_DATA));
      const Bytes torn = pattern(*c.stored % CHECKPOINT_RECORD, 99);
      stored.insert(stored.end(), torn.begin(), torn.end());
      write_file(part(), stored);
    }
    auto opened = open(one_file(1'000'000));
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(opened->resume_offset, c.resume);
    EXPECT_EQ(opened->allowance, 1'000'000u + 36 + 4 * 4);
    EXPECT_EQ(fs::file_size(part()), c.kept);
    EXPECT_EQ(::lseek(opened->file->get(), 0, SEEK_CUR), 0);
    if (!c.stored) {
      EXPECT_EQ(fs::status(part()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
}

TEST_F(CheckpointTest, allowanceFollowsTheOfferList) {
  using files::Entry;
  const files::Manifest files{{Entry{"a", 262'145}, Entry{"b", 0}}};
  EXPECT_EQ(checkpoint_allowance(files), 262'145u + 72 + 8);
  const files::Manifest folder{{Entry{"d", std::nullopt}, Entry{"d/a", 1'000}}};
  EXPECT_EQ(checkpoint_allowance(folder), 1'000u + 100 + 1'024 + 12'582'912);
  const files::Manifest huge{{Entry{"a", ~0ull}, Entry{"b", ~0ull}}};
  EXPECT_EQ(checkpoint_allowance(huge), ~0ull);
}

TEST_F(CheckpointTest, checkpointOverTheAllowanceIsRefusedAndLeftAsItWas) {
  // One file of 100,000 bytes allows 100,040 stream bytes; one whole record holds 131,072.
  const Bytes stored = pattern(CHECKPOINT_RECORD + 5);
  write_file(part(), stored);
  auto opened = open(one_file(100'000));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, CHECKPOINT_EXCEEDS_OFFER);
  EXPECT_EQ(read_file(part()), stored);
}

TEST_F(CheckpointTest, linksFoldersAndHardLinksAreRefusedWithoutBeingFollowed) {
  const fs::path transfers = core->data_dir / "transfers";
  const fs::path elsewhere = sandbox / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / "target", pattern(300'000));
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"link to a file", [&] { fs::create_symlink(elsewhere / "target", part()); }, model::LINK_MESSAGE},
      {"link to a folder", [&] { fs::create_directory_symlink(elsewhere, part()); }, model::LINK_MESSAGE},
      {"dangling link", [&] { fs::create_symlink(elsewhere / "missing", part()); }, model::LINK_MESSAGE},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(part().c_str(), 0600), 0); }, model::LINK_MESSAGE},
      {"folder", [&] { fs::create_directory(part()); }, INVALID_CHECKPOINT},
      {"hard link", [&] { fs::create_hard_link(elsewhere / "target", part()); }, "Hard links can't be shared."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(part());
    c.make();
    auto opened = open(one_file(1'000'000));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, c.message);
    fs::remove(part());
  }
  EXPECT_EQ(fs::file_size(elsewhere / "target"), 300'000u);
  EXPECT_FALSE(fs::exists(elsewhere / "missing"));

  // The folder "transfers" itself as a link.
  fs::rename(transfers, sandbox / "real-transfers");
  fs::create_directory_symlink(sandbox / "real-transfers", transfers);
  auto opened = open(one_file(1'000'000));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, model::LINK_MESSAGE);
  EXPECT_FALSE(fs::exists(sandbox / "real-transfers" / (std::string(JOB_ID) + ".part")));
}

// The open of a job cancelled meanwhile: the cancel has deleted the job's files, so what the open
// would create is removed again; a checkpoint that was there is left for the job's end to delete.
TEST_F(CheckpointTest, anOpenAfterItsJobWasCancelledCreatesNothing) {
  runtime::CancellationToken cancelled;
  cancelled.cancel();
  auto opened = open(one_file(1'000'000), cancelled);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "Transfer cancelled.");
  EXPECT_FALSE(fs::exists(fs::symlink_status(part())));

  write_file(part(), records_of(pattern(CHECKPOINT_DATA)));
  auto reopened = open(one_file(1'000'000), cancelled);
  ASSERT_TRUE(reopened) << reopened.error().describe();
  EXPECT_EQ(reopened->resume_offset, CHECKPOINT_DATA);
}

TEST_F(CheckpointTest, aHoldKeepsTheCheckpointOpenAndFollowsNoLink) {
  EXPECT_FALSE(rt.block_on(hold_checkpoint(core->data_dir, JOB_ID)).value());  // none yet
  fs::create_directories(part().parent_path());
  write_file(part(), pattern(CHECKPOINT_RECORD));
  const CheckpointFile held = rt.block_on(hold_checkpoint(core->data_dir, JOB_ID)).value();
  ASSERT_TRUE(held);
  fs::remove(part());
  struct stat st {};
  ASSERT_EQ(::fstat(held->get(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(CHECKPOINT_RECORD));  // still the same file
  EXPECT_EQ(st.st_nlink, 0u);

  const fs::path elsewhere = sandbox / "elsewhere";
  write_file(elsewhere, pattern(10));
  fs::create_symlink(elsewhere, part());
  EXPECT_FALSE(rt.block_on(hold_checkpoint(core->data_dir, JOB_ID)).value());
}

TEST_F(CheckpointTest, spoolStoresWholeRecordsAndAResumeReplaysThemFirst) {
  const Bytes stream = pattern(300'000);
  auto first = open(one_file(300'000));
  ASSERT_TRUE(first) << first.error().describe();
  auto [status, saved] = spool(*first, stream);
  ASSERT_TRUE(status) << status.error().describe();
  EXPECT_EQ(saved, stream);
  EXPECT_EQ(fs::file_size(part()), 2 * CHECKPOINT_RECORD);  // the last 37,856 bytes are not stored
  first->file.reset();

  // The sender resumes at 262,144: the saver gets the stored records, then the new bytes.
  auto resumed = open(one_file(300'000));
  ASSERT_TRUE(resumed) << resumed.error().describe();
  ASSERT_EQ(resumed->resume_offset, 262'144u);
  auto [again, resaved] = spool(*resumed, Bytes(stream.begin() + 262'144, stream.end()));
  ASSERT_TRUE(again) << again.error().describe();
  EXPECT_EQ(resaved, stream);
  EXPECT_EQ(fs::file_size(part()), 2 * CHECKPOINT_RECORD);
}

// A record that can't be written fails the spool, whether it is the stream's only record or its second.
TEST_F(CheckpointTest, aRecordThatCannotBeWrittenFailsTheSpool) {
  for (std::size_t length : {CHECKPOINT_DATA + 1, std::size_t{300'000}}) {
    SCOPED_TRACE(length);
    fs::remove(part());
    auto opened = open(one_file(300'000));
    ASSERT_TRUE(opened);
    auto read_only = base::open_no_follow(part(), O_RDONLY);
    ASSERT_TRUE(read_only);
    opened->file = std::make_shared<base::FileHandle>(std::move(*read_only));
    auto [status, saved] = spool(*opened, pattern(length));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, EBADF);
  }
}

TEST_F(CheckpointTest, liveDataPastTheAllowanceFails) {
  // A 100,000-byte file allows 100,040 stream bytes.
  for (std::size_t length : {100'040u, 100'041u}) {
    SCOPED_TRACE(length);
    fs::remove(part());
    auto opened = open(one_file(100'000));
    ASSERT_TRUE(opened);
    auto [status, saved] = spool(*opened, pattern(length));
    if (length == 100'040u) {
      EXPECT_TRUE(status);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message, TRANSFER_EXCEEDS_OFFER);
    }
  }
}

TEST_F(CheckpointTest, changedByteFailsTheReplayAfterTheEarlierRecords) {
  // Enough records that the replay reads some ahead of the one it hands on, in runs; the changed
  // one comes well after the first few, inside the first run or in a later one, and everything
  // before it reaches the saver, in order.
  constexpr std::size_t RECORDS = 20;
  const Bytes stream = pattern(RECORDS * CHECKPOINT_DATA);
  for (const std::size_t changed : {std::size_t{13}, detail::RUN_RECORDS + 1}) {
    SCOPED_TRACE(changed);
    write_file(part(), records_of(stream));
    // Changed after the open checked it, while the transfer is being resumed.
    auto opened = open(one_file(stream.size()));
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->resume_offset, stream.size());
    Bytes stored = read_file(part());
    ASSERT_EQ(stored.size(), RECORDS * CHECKPOINT_RECORD);
    stored[changed * CHECKPOINT_RECORD + 1'000] ^= 0x01;  // inside that record's data
    write_file(part(), stored);

    auto [status, saved] = spool(*opened, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, CHECKPOINT_UNVERIFIED);
    EXPECT_EQ(saved, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(changed * CHECKPOINT_DATA)));
  }
}

// One damaged record used to fail the whole transfer at the replay; the open now keeps the
// records before it and the sender resumes at the damaged one. Only a damaged first record
// starts the transfer again from zero.
TEST_F(CheckpointTest, openCutsAtTheFirstRecordThatFailsItsCheck) {
  // More records than one run of the check holds, so that a damaged record can come after a run
  // that passed.
  constexpr std::size_t RECORDS = detail::RUN_RECORDS + 4;
  const Bytes stream = pattern(RECORDS * CHECKPOINT_DATA + 5'000);
  struct Case {
    std::size_t damaged;  // the record with a changed byte
    std::size_t at;       // where in it: in its data or in its tag
  };
  for (const Case& c : {Case{3, 1'000}, Case{3, CHECKPOINT_DATA + 5}, Case{0, 17}, Case{detail::RUN_RECORDS + 2, 9},
                        Case{RECORDS - 1, 0}}) {
    SCOPED_TRACE(c.damaged);
    SCOPED_TRACE(c.at);
    Bytes stored = records_of(stream);
    stored[c.damaged * CHECKPOINT_RECORD + c.at] ^= 0x40;
    write_file(part(), stored);

    auto opened = open(one_file(stream.size()));
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_EQ(opened->resume_offset, c.damaged * CHECKPOINT_DATA);
    EXPECT_EQ(fs::file_size(part()), c.damaged * CHECKPOINT_RECORD);
    // The records kept replay, and the sender's data from the damaged one on completes them.
    auto [status, saved] = spool(*opened, Bytes(stream.begin() + opened->resume_offset, stream.end()));
    ASSERT_TRUE(status) << status.error().describe();
    EXPECT_EQ(saved, stream);
    EXPECT_EQ(read_file(part()), records_of(stream));
  }
}

TEST_F(CheckpointTest, b3sumReproducesTheKeyAndARecordsTag) {
  const Bytes stream = pattern(2 * CHECKPOINT_DATA);
  auto opened = open(one_file(stream.size()));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(spool(*opened, stream).first);
  const Bytes stored = read_file(part());
  ASSERT_EQ(stored.size(), 2 * CHECKPOINT_RECORD);

  // The key chain, step by step with b3sum: derive_key over the identity, keyed over the job id.
  const fs::path secret = sandbox / "secret";
  write_file(secret, Bytes(core->identity.secret.view().begin(), core->identity.secret.view().end()));
  const fs::path base = sandbox / "base";
  shell("b3sum --no-names --raw --derive-key '" + std::string(CHECKPOINT_CONTEXT) + "' " + secret.string() + " > " +
        base.string());
  // b3sum reads the key from standard input, so the job id goes in as a file.
  write_file(sandbox / "id", to_bytes(JOB_ID));
  const std::string key_hex = shell("b3sum --no-names --keyed " + (sandbox / "id").string() + " < " + base.string());
  EXPECT_EQ(key_hex, base::hex_encode(opened->key.view()) + "\n");

  // The second record's tag: keyed over offset 131,072 (little-endian) and its data.
  Bytes message = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00};
  message.insert(message.end(), stored.begin() + CHECKPOINT_RECORD, stored.begin() + CHECKPOINT_RECORD + CHECKPOINT_DATA);
  write_file(sandbox / "record", message);
  write_file(sandbox / "key", Bytes(opened->key.view().begin(), opened->key.view().end()));
  const std::string tag_hex = shell("b3sum --no-names --keyed " + (sandbox / "record").string() + " < " +
                                    (sandbox / "key").string());
  EXPECT_EQ(tag_hex, base::hex_encode(ByteView(stored.data() + 2 * CHECKPOINT_RECORD - CHECKPOINT_TAG, CHECKPOINT_TAG)) + "\n");
}

}  // namespace
}  // namespace ostrel::net
