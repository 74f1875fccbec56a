// Reliable transfers between two current installations: the offer as the receiver's user sees
// it, offer updates while it waits, and transfers cut in the middle of their data that resume
// from the receiver's checkpoint after a reconnection or a restart of either side.

#include <sys/mount.h>
#include <unistd.h>
// <sys/mount.h> brings the kernel's BLOCK_SIZE macro, which would shadow the transfer's constant.
#undef BLOCK_SIZE

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files/blocks/codec.hpp"
#include "files/receive.hpp"
#include "files/staging.hpp"
#include "model/friends.hpp"
#include "model/invites.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/endpoint.hpp"
#include "net/links.hpp"
#include "p2p/preset.hpp"
#include "net/offer_edits.hpp"
#include "net/queue_send.hpp"
#include "net/reliable/receive_resumable.hpp"
#include "net/reliable/send.hpp"
#include "net/resume/checkpoint.hpp"
#include "runtime/clock.hpp"
#include "support/run_task.hpp"
#include "support/netns.hpp"
#include "support/test_bytes.hpp"
#include "support/two_installations.hpp"

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Installation;
using testing::TwoInstallations;

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 11));
  return bytes;
}

// A file for a transfer to cut: its first 4 MiB compress well, so the stream's first records
// hold compressed blocks, and the rest doesn't, so the stream is long enough for the cut to land
// in its middle however slow the machine.
Bytes cut_file(std::size_t size, std::uint8_t seed) {
  constexpr std::size_t COMPRESSIBLE = 4u << 20;
  Bytes bytes = pattern(std::min(size, COMPRESSIBLE), seed);
  if (size > COMPRESSIBLE) {
    const Bytes rest = testing::random_bytes(size - COMPRESSIBLE, seed);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
  }
  return bytes;
}

void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A 24-bit BMP of `side` x `side` pixels: an image the sender makes a preview of.
Bytes bmp(std::uint32_t side) {
  const std::uint32_t row = (side * 3 + 3) / 4 * 4;
  const std::uint32_t size = 54 + row * side;
  Bytes out;
  auto put = [&](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  out.push_back('B');
  out.push_back('M');
  put(size, 4), put(0, 4), put(54, 4);
  put(40, 4), put(side, 4), put(side, 4), put(1, 2), put(24, 2), put(0, 4), put(row * side, 4);
  put(2835, 4), put(2835, 4), put(0, 4), put(0, 4);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < row; ++x) out.push_back(static_cast<std::uint8_t>(x * 7 + y * 3));
  }
  return out;
}

// Two friends, both online with modern links. `start` starts one side (the harness's own start
// when empty).
void befriend(TwoInstallations& two, const std::function<bool(const std::function<bool()>&)>& wait,
              const std::function<void(Installation&)>& start = {}) {
  ASSERT_TRUE(ostrel::testing::run_task(model::set_name(*two.a.core, "Ann")));
  ASSERT_TRUE(ostrel::testing::run_task(model::set_name(*two.b.core, "Bob")));
  for (Installation* side : {&two.a, &two.b}) {
    if (start) {
      start(*side);
    } else {
      two.start(*side);
    }
  }
  ASSERT_TRUE(ostrel::testing::run_task(model::add_friend(*two.b.core, *ostrel::testing::run_task(model::create_invite(*two.a.core)))));
  ASSERT_TRUE(wait([&] { return two.a.status_of(two.b.id) == model::ContactStatus::Incoming; }));
  ASSERT_TRUE(ostrel::testing::run_task(model::accept_request(*two.a.core, two.b.id)));
  ASSERT_TRUE(wait([&] { return two.a.shows_online(two.b.id) && two.b.shows_online(two.a.id); }));
}

bool wait_real(const std::function<bool()>& condition) { return TwoInstallations::wait_until(condition, 20'000ms); }

std::string queue(TwoInstallations& two, std::vector<fs::path> paths, std::string note = "", std::uint16_t hours = 12) {
  SendRequest request{two.b.id, std::move(paths), std::move(note), hours, std::nullopt};
  auto id = two.run(queue_send(two.a.core, std::move(request)));
  EXPECT_TRUE(id) << id.error().describe();
  return id.value_or("");
}

// A copy of the job with transfer id `shared` (or own id) on `side`.
std::optional<model::Job> job_of(Installation& side, const std::string& transfer) {
  auto state = side.core->lock();
  for (const model::Job& job : state->jobs) {
    if (job.view.id == transfer || job.view.shared == transfer) {
      model::Job copy;
      copy.view = job.view;
      copy.previews = job.previews;
      copy.record = job.record;
      return copy;
    }
  }
  return std::nullopt;
}

// The job's phase, pause and error, for failure messages.
std::string state_of(Installation& side, const std::string& transfer) {
  auto job = job_of(side, transfer);
  if (!job) return "no job";
  return std::string(model::phase_name(job->view.phase)) + (job->view.paused ? ", paused" : "") +
         (job->view.error ? ", " + *job->view.error : "");
}

bool in_phase(Installation& side, const std::string& transfer, model::Phase phase) {
  auto job = job_of(side, transfer);
  return job && job->view.phase == phase;
}

std::uintmax_t part_size(Installation& side, const std::string& job_id) {
  std::error_code ec;
  auto size = fs::file_size(model::part_path(side.core->data_dir, job_id), ec);
  return ec ? 0 : size;
}

// The moment to cut a transfer in the middle of its data: once the receiver's checkpoint holds
// 16 records. Polled without pauses, since loopback data flows fast.
bool checkpoint_grown(Installation& side, const std::string& job_id) {
  const fs::path part = model::part_path(side.core->data_dir, job_id);
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  while (std::chrono::steady_clock::now() < until) {
    const auto size = fs::file_size(part, ec);
    if (!ec && size >= 16 * CHECKPOINT_RECORD) return true;
  }
  return false;
}

// Whether this process has `path` open (its name may be gone already).
bool held_open(const fs::path& path) {
  std::error_code listing;
  for (fs::directory_iterator fd("/proc/self/fd", listing), end; !listing && fd != end; fd.increment(listing)) {
    std::error_code read;  // a descriptor closed while the list is read
    const std::string target = fs::read_symlink(fd->path(), read).string();
    if (!read && (target == path.string() || target == path.string() + " (deleted)")) return true;
  }
  EXPECT_FALSE(listing) << "the open descriptors can't be listed: " << listing.message();
  return false;
}

TEST(ResumableRoadTest, offersAreShownAcceptedAndSavedByteIdentical) {
  struct Case {
    const char* what;
    std::vector<std::string> files;  // relative to the source folder; "dir/x" makes a folder item
    bool preview;                    // one of the files is an image
  };
  const Case cases[] = {
      {"a single file", {"one.bin"}, false},
      {"three files", {"a.bin", "b.txt", "c.bmp"}, true},
      {"a folder", {"pics/x.bin", "pics/y/z.txt"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoInstallations two;
    befriend(two, wait_real);
    const fs::path source = two.a.dir / "src";
    std::vector<fs::path> picks;
    for (const std::string& name : c.files) {
      write_file(source / name, name.ends_with(".bmp") ? bmp(32) : pattern(300'000 + name.size(), name[0]));
      const fs::path top = source / *fs::path(name).begin();
      if (std::find(picks.begin(), picks.end(), top) == picks.end()) picks.push_back(top);
    }
    const std::string id = queue(two, picks, "for you");

    ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Incoming); }));
    const model::Job offered = *job_of(two.b, id);
    EXPECT_TRUE(offered.view.incoming);
    EXPECT_EQ(offered.view.note, "for you");
    EXPECT_EQ(offered.view.peer, two.a.id.to_text());
    EXPECT_EQ(offered.view.items, picks.size());
    EXPECT_EQ(offered.previews.size(), c.preview ? 1u : 0u);
    EXPECT_FALSE(offered.record);  // nothing saved before the user accepts
    // The notification goes out just after the job shows.
    ASSERT_TRUE(wait_real([&] { return !two.b.log.all<model::event::Notify>().empty(); }));
    const auto notices = two.b.log.all<model::event::Notify>();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].id, offered.view.id);

    ASSERT_TRUE(model::answer_offer(*two.b.core, offered.view.id, true));
    ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Done) && in_phase(two.a, id, model::Phase::Done); }))
        << job_of(two.b, id)->view.error.value_or("") << " / " << job_of(two.a, id)->view.error.value_or("");
    EXPECT_TRUE(notices[0].token.is_cancelled());
    const model::Job done = *job_of(two.b, id);
    ASSERT_TRUE(done.view.path);
    for (const std::string& name : c.files) {
      const fs::path relative(name);
      fs::path received = *done.view.path / relative;
      if (picks.size() == 1) {
        received = relative.has_parent_path() ? *done.view.path / relative.lexically_relative(*relative.begin())
                                              : *done.view.path;
      }
      EXPECT_EQ(read_file(received), read_file(source / name)) << name;
    }
    const fs::path part = model::part_path(two.b.core->data_dir, offered.view.id);
    two.b.core->store().flush();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(two.b.core->data_dir / "transfers" / (offered.view.id + ".job")));
    // The checkpoint's descriptor, kept past the job's end, is closed in the end.
    EXPECT_TRUE(wait_real([&] { return !held_open(part); }));
  }
}

TEST(ResumableRoadTest, offerUpdatesReachTheWaitingReceiver) {
  // Each side's waits on a manual clock of its own, as two programs have, that stands still
  // unless the test moves it.
  runtime::ManualClock sender_clock, receiver_clock;
  TwoInstallations two;
  two.a.core->lock()->clock = &sender_clock;
  two.b.core->lock()->clock = &receiver_clock;
  befriend(two, wait_real);
  const fs::path file = two.a.dir / "src" / "note.txt";
  write_file(file, pattern(1000, 1));
  const std::string id = queue(two, {file}, "first", 12);
  ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Incoming); }));
  // The sender, waiting for the answer, looks for changes every 500 ms: its next look is its
  // first timer (the greeting tick and the link's age come seconds later).
  ASSERT_TRUE(wait_real([&] { return sender_clock.next_deadline() == sender_clock.now() + 500ms; }));

  ASSERT_TRUE(two.run(set_note(*two.a.core, id, "second")));
  ASSERT_TRUE(two.run(set_expiry(*two.a.core, id, 24)));
  sender_clock.advance(500ms);
  ASSERT_TRUE(wait_real([&] {
    auto job = job_of(two.b, id);
    return job && job->view.note == "second" && job->view.hours == 24;
  })) << "the receiver shows " << state_of(two.b, id);
  const model::Job job = *job_of(two.b, id);
  const auto offered = job_of(two.a, id)->record->meta.offered;
  ASSERT_TRUE(offered);
  EXPECT_EQ(job.view.expires, *offered + 24 * 3600);
  EXPECT_EQ(job.view.phase, model::Phase::Incoming);
}

// How the data is cut, and how the two sides meet again.
enum class Cut { ReceiverEndpoint, SenderEndpoint, ReceiverRestart, SenderRestart };

// Closes the endpoint of `side` under its running Core and starts a new endpoint task for it.
void reopen_endpoint(TwoInstallations& two, Installation& side) {
  p2p::Endpoint endpoint;
  {
    std::lock_guard lock(side.mutex);
    endpoint = side.endpoint->endpoint;
    side.endpoint.reset();
  }
  two.run(endpoint.close());
  ASSERT_TRUE(two.run(side.task.join()));
  two.start(side);
}

// A large file is sent and accepted; once the receiver's checkpoint holds some records the
// connection is cut; both jobs pause; after the two meet again the transfer resumes.
struct CutTransfer {
  TwoInstallations two;
  fs::path file;
  std::string id;        // the transfer id (the sender's job id)
  std::string incoming;  // the receiver's job id

  // Offered, accepted and flowing.
  void begin(std::size_t size) {
    offer(size);
    if (!::testing::Test::HasFatalFailure()) accept();
  }
  // The offer of a file of `size` bytes, shown at the receiver.
  void offer(std::size_t size) {
    befriend(two, wait_real);
    file = two.a.dir / "src" / "big.bin";
    write_file(file, cut_file(size, 3));
    id = queue(two, {file});
    ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Incoming); }));
    incoming = job_of(two.b, id)->view.id;
  }
  // Accepted, once the receiver's checkpoint holds some records.
  void accept() {
    ASSERT_TRUE(model::answer_offer(*two.b.core, incoming, true));
    ASSERT_TRUE(checkpoint_grown(two.b, incoming));
  }

  void cut(Cut how) {
    switch (how) {
      case Cut::ReceiverEndpoint:
      case Cut::ReceiverRestart: {
        std::lock_guard lock(two.b.mutex);
        two.run(two.b.endpoint->endpoint.close());
        break;
      }
      case Cut::SenderEndpoint:
      case Cut::SenderRestart: {
        std::lock_guard lock(two.a.mutex);
        two.run(two.a.endpoint->endpoint.close());
        break;
      }
    }
  }

  bool paused(Installation& side) {
    auto job = job_of(side, id);
    return job && job->view.paused;
  }
};

TEST(ResumableRoadTest, aTransferCutMidDataResumesFromTheCheckpoint) {
  const std::pair<Cut, const char*> cases[] = {
      {Cut::ReceiverEndpoint, "the receiver's endpoint closed and reopened"},
      {Cut::SenderEndpoint, "the sender's endpoint closed and reopened"},
      {Cut::ReceiverRestart, "the receiver restarted"},
      {Cut::SenderRestart, "the sender restarted"},
  };
  constexpr std::size_t SIZE = 24u << 20;
  for (const auto& [how, what] : cases) {
    SCOPED_TRACE(what);
    CutTransfer t;
    t.begin(SIZE);
    t.cut(how);
    // A side whose close packet is lost hears of the cut only at the idle time-out (10 s), which
    // a loaded machine stretches well past it.
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return t.paused(t.two.a) && t.paused(t.two.b); }, 40'000ms))
        << "sender: " << state_of(t.two.a, t.id) << "; receiver: " << state_of(t.two.b, t.id);
    const auto stored = part_size(t.two.b, t.incoming);
    EXPECT_LT(stored, SIZE) << "the data was not cut in the middle";
    {
      const model::Job receiving = *job_of(t.two.b, t.id);
      EXPECT_EQ(receiving.view.phase, model::Phase::Receiving);
      EXPECT_FALSE(receiving.view.speed);
      ASSERT_TRUE(receiving.record);
      EXPECT_TRUE(receiving.record->accepted);
    }

    switch (how) {
      case Cut::ReceiverEndpoint:
        reopen_endpoint(t.two, t.two.b);
        break;
      case Cut::SenderEndpoint:
        reopen_endpoint(t.two, t.two.a);
        break;
      case Cut::ReceiverRestart:
        t.two.restart(t.two.b);
        break;
      case Cut::SenderRestart:
        t.two.restart(t.two.a);
        break;
    }
    // The restored job keeps its id; so does the stored checkpoint, which only grows.
    EXPECT_GE(part_size(t.two.b, t.incoming), stored);
    ASSERT_TRUE(TwoInstallations::wait_until(
        [&] { return in_phase(t.two.b, t.id, model::Phase::Done) && in_phase(t.two.a, t.id, model::Phase::Done); },
        60'000ms))
        << job_of(t.two.b, t.id)->view.error.value_or("") << " / " << job_of(t.two.a, t.id)->view.error.value_or("");
    const model::Job done = *job_of(t.two.b, t.id);
    EXPECT_EQ(done.view.id, t.incoming);
    ASSERT_TRUE(done.view.path);
    EXPECT_TRUE(read_file(*done.view.path) == read_file(t.file));
    t.two.b.core->store().flush();
    EXPECT_FALSE(fs::exists(model::part_path(t.two.b.core->data_dir, t.incoming)));
  }
}

// The saver is fed the checkpoint's records on a resume, not the sender's bytes: a record
// rewritten with a valid tag while the receiver was closed reaches the saver, which refuses the
// changed block (or, when the changed body still inflates, the file's hash). One changed byte
// without its tag is caught when the checkpoint is opened: the records before it are kept, the
// sender resumes at it, and the file arrives whole.
TEST(ResumableRoadTest, theResumeReplaysTheStoredRecords) {
  const std::string refused_block(files::INVALID_BLOCK);
  const std::string refused_hash = "The file didn't pass verification. Send it again.";
  for (const bool retag : {true, false}) {
    SCOPED_TRACE(retag ? "rewritten with its tag" : "one byte changed");
    CutTransfer t;
    t.begin(24u << 20);
    t.two.stop(t.two.b);
    ASSERT_TRUE(wait_real([&] { return t.paused(t.two.a); }));

    const fs::path part = model::part_path(t.two.b.core->data_dir, t.incoming);
    Bytes stored = read_file(part);
    ASSERT_GE(stored.size(), 2 * CHECKPOINT_RECORD);
    stored[CHECKPOINT_RECORD + 5] ^= 0x5a;  // in the second record
    if (retag) {
      const auto key = checkpoint_key(t.two.b.core->identity, t.incoming);
      const auto tag = checkpoint_tag(key, CHECKPOINT_DATA, ByteView(stored.data() + CHECKPOINT_RECORD, CHECKPOINT_DATA));
      std::copy(tag.begin(), tag.end(), stored.begin() + CHECKPOINT_RECORD + CHECKPOINT_DATA);
    }
    write_file(part, stored);
    t.two.restart(t.two.b);

    if (retag) {
      ASSERT_TRUE(TwoInstallations::wait_until([&] { return in_phase(t.two.b, t.id, model::Phase::Failed); }, 60'000ms));
      const std::string error = job_of(t.two.b, t.id)->view.error.value_or("");
      EXPECT_TRUE(error == refused_block || error == refused_hash) << error;
      continue;
    }
    ASSERT_TRUE(TwoInstallations::wait_until(
        [&] { return in_phase(t.two.b, t.id, model::Phase::Done) && in_phase(t.two.a, t.id, model::Phase::Done); },
        60'000ms))
        << job_of(t.two.b, t.id)->view.error.value_or("");
    const model::Job done = *job_of(t.two.b, t.id);
    ASSERT_TRUE(done.view.path);
    EXPECT_TRUE(read_file(*done.view.path) == read_file(t.file));
  }
}

// A receiver killed between moving the received item into place and finishing its job replayed
// its checkpoint at the next start and saved a second copy "big (2).bin", or ended without the
// path. The record notes the move before it is made; a start then finishes the job as done with
// the item where it is (moving it first if it was still staged), and the sender's next offer is
// answered as delivered. The states a kill can leave are made here as a kill at that step would.
TEST(ResumableRoadTest, aReceiverKilledWhilePlacingFinishesOnceAtTheNextStart) {
  for (const bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "killed after the move" : "killed before the move");
    CutTransfer t;
    t.begin(24u << 20);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    t.two.stop(t.two.b);
    ASSERT_TRUE(wait_real([&] { return t.paused(t.two.a); }));

    const fs::path downloads = t.two.b.core->lock()->profile.downloads;
    const fs::path staging = downloads / ".ostrel-Killed";
    const fs::path item = staging / "big.bin";
    const fs::path target = downloads / "big.bin";
    fs::create_directories(staging);
    ASSERT_TRUE(files::mark_staging(files::real_receive_fs(), staging,
                                    files::StagingOwner{t.two.b.id.to_text(), t.incoming}));
    fs::copy_file(t.file, moved ? target : item);
    {
      auto state = t.two.b.core->lock();
      model::Job* job = model::find_job(*state, t.incoming);
      ASSERT_TRUE(job && job->record);
      job->record->placing = model::Placing{item, target};
      ASSERT_TRUE(model::save_record(*job->record, *t.two.b.core));
    }
    t.two.restart(t.two.b);

    ASSERT_TRUE(TwoInstallations::wait_until(
        [&] { return in_phase(t.two.b, t.id, model::Phase::Done) && in_phase(t.two.a, t.id, model::Phase::Done); },
        60'000ms))
        << state_of(t.two.b, t.id) << " / " << state_of(t.two.a, t.id);
    EXPECT_EQ(job_of(t.two.b, t.id)->view.path, target);
    EXPECT_TRUE(read_file(target) == read_file(t.file));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(downloads)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"big.bin"}) << "one copy, and no staging folder";
    EXPECT_FALSE(fs::exists(model::part_path(t.two.b.core->data_dir, t.incoming)));
  }
}

// A small file system mounted over `folder` for the scope's life (root only). It is mounted for
// the whole machine: a mount namespace of the test's own would hold only the thread that made
// it, and the installations' threads would go on writing to the folder below.
struct SmallDisk {
  fs::path folder;
  bool mounted = false;

  SmallDisk(fs::path where, const char* size) : folder(std::move(where)) {
    fs::create_directories(folder);
    const std::string options = std::string("size=") + size;
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

// A full disk at the receiver, where it keeps its checkpoints or where it saves, was told as an
// interruption, and the sender saw only that the peer stopped reading. The receiver's user now
// reads the real cause, and the receiver's stop code makes the sender's job say that the friend
// couldn't save.
TEST(ResumableRoadTest, aFullDiskAtTheReceiverIsToldToBothSides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  for (const bool checkpoints : {true, false}) {
    SCOPED_TRACE(checkpoints ? "where the checkpoints are kept" : "in the download folder");
    CutTransfer t;
    t.offer(24u << 20);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const fs::path full = checkpoints ? t.two.b.core->data_dir / model::TRANSFERS_DIR : t.two.b.core->lock()->profile.downloads;
    const SmallDisk disk(full, "4m");
    ASSERT_TRUE(disk.mounted) << std::strerror(errno);
    ASSERT_TRUE(model::answer_offer(*t.two.b.core, t.incoming, true));

    ASSERT_TRUE(TwoInstallations::wait_until(
        [&] { return in_phase(t.two.b, t.id, model::Phase::Failed) && in_phase(t.two.a, t.id, model::Phase::Failed); },
        60'000ms))
        << state_of(t.two.b, t.id) << " / " << state_of(t.two.a, t.id);
    EXPECT_EQ(job_of(t.two.b, t.id)->view.error, std::string(files::WRITE_FAILED));
    EXPECT_EQ(job_of(t.two.a, t.id)->view.error, std::string(reliable::RECEIVER_CANT_SAVE));
    t.two.stop(t.two.b);
  }
}

// The receiver's user cancels while the offer shows and while the data flows: its job ends
// cancelled with nothing of the transfer left in its data directory, and the sender's ends too.
TEST(ResumableRoadTest, aReceiverThatCancelsEndsItsJobAndDropsWhatItStored) {
  const std::pair<bool, const char*> cases[] = {{false, "while the offer shows"}, {true, "while the data flows"}};
  for (const auto& [accepted, what] : cases) {
    SCOPED_TRACE(what);
    CutTransfer t;
    t.offer(24u << 20);
    if (accepted) t.accept();
    TwoInstallations& two = t.two;
    const std::string& id = t.id;
    const std::string& incoming = t.incoming;
    const fs::path part = model::part_path(two.b.core->data_dir, incoming);
    EXPECT_EQ(held_open(part), accepted);  // the receive writes the checkpoint it has open
    model::cancel_job(*two.b.core, incoming);

    ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Cancelled); }));
    EXPECT_FALSE(job_of(two.b, id)->view.error);
    two.b.core->store().flush();
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(two.b.core->data_dir / "transfers" / (incoming + ".job")));
    EXPECT_TRUE(wait_real([&] { return !held_open(part); }));
    ASSERT_TRUE(wait_real([&] { return in_phase(two.a, id, model::Phase::Failed); }))
        << model::phase_name(job_of(two.a, id)->view.phase);
  }
}

TEST(ResumableRoadTest, aSenderThatCancelsEndsThePausedReceiverWithinOneGreetingTick) {
  // Both installations' waits run on a manual clock, which stands still unless the test moves it:
  // what comes here before the greeting tick under test needs no time to pass.
  runtime::ManualClock clock;
  TwoInstallations two{&clock};
  befriend(two, wait_real);
  const fs::path file = two.a.dir / "src" / "big.bin";
  write_file(file, testing::random_bytes(24u << 20, 9));
  const std::string id = queue(two, {file});
  ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Incoming); }));
  const std::string incoming = job_of(two.b, id)->view.id;
  ASSERT_TRUE(model::answer_offer(*two.b.core, incoming, true));
  ASSERT_TRUE(checkpoint_grown(two.b, incoming));

  two.stop(two.b);
  ASSERT_TRUE(wait_real([&] {
    auto job = job_of(two.a, id);
    return job && job->view.paused;
  }));
  model::cancel_job(*two.a.core, id);
  ASSERT_TRUE(wait_real([&] { return in_phase(two.a, id, model::Phase::Cancelled); }));

  two.restart(two.b);
  {
    const model::Job restored = *job_of(two.b, id);
    EXPECT_TRUE(restored.view.paused);
    EXPECT_EQ(restored.view.phase, model::Phase::Receiving);
  }
  // The restarted endpoint's first tick greets at once, before the friend is online to be
  // probed; the next one, an interval on, probes the sender, which holds the transfer no more.
  ASSERT_TRUE(wait_real([&] { return two.b.shows_online(two.a.id); }));
  clock.advance(GREET_INTERVAL);
  ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Cancelled); }))
      << "the receiver shows " << state_of(two.b, id);
  EXPECT_FALSE(job_of(two.b, id)->view.error);
  const fs::path part = model::part_path(two.b.core->data_dir, incoming);
  two.b.core->store().flush();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(two.b.core->data_dir / "transfers" / (incoming + ".job")));
  EXPECT_TRUE(wait_real([&] { return !held_open(part); }));  // held only while the job ended
}

// Binds inside the namespace `ns`, with short idle and handshake limits so that a link that
// drops every packet is given up within seconds. The socket is made before the first suspension,
// on this thread, which then goes back to its own namespace.
runtime::Task<Result<p2p::ReachableEndpoint>> bind_in(std::string ns, crypto::SecretKey secret,
                                                      std::vector<std::string> alpns) {
  p2p::EndpointConfig config;
  config.secret = secret;
  config.alpns = std::move(alpns);
  config.finder.discovery.reset();
  config.endpoint.idle_timeout = 2s;
  config.endpoint.keep_alive = 500ms;
  config.endpoint.handshake_timeout = 2s;
  auto bind = [config = std::move(config)] { return config.bind(); };
  return ostrel::testing::awaited_in_netns<runtime::Task<Result<p2p::ReachableEndpoint>>>(std::move(ns),
                                                                                           std::move(bind));
}

// Two network namespaces joined by a veth pair, removed again at the end.
struct VethPair {
  static constexpr const char* ADDRESSES[2] = {"10.231.14.1", "10.231.14.2"};
  ostrel::testing::VethNamespaces net;

  Status make() {
    const std::string tag = std::to_string(getpid());
    auto made = ostrel::testing::VethNamespaces::make({"ostrel-ra-" + tag, "orA" + tag, ADDRESSES[0]},
                                                      {"ostrel-rb-" + tag, "orB" + tag, ADDRESSES[1]});
    if (!made) return fail(std::move(made.error()));
    net = std::move(*made);
    return {};
  }

  // Drops every packet into and out of namespace `i` (nftables), or stops doing so.
  Status drop(int i, bool on) {
    const auto& ns = net[i];
    if (!on) return ns.nft({"delete", "table", "inet", "ostrel_cut"});
    auto cut = ns.nft({"add", "table", "inet", "ostrel_cut"});
    if (cut) {
      cut = ns.nft({"add", "chain", "inet", "ostrel_cut", "in", "{ type filter hook input priority 0 ; policy drop ; }"});
    }
    if (cut) {
      cut = ns.nft({"add", "chain", "inet", "ostrel_cut", "out", "{ type filter hook output priority 0 ; policy drop ; }"});
    }
    return cut;
  }
};

TEST(ResumableNetnsTest, packetsDroppedMidDataPauseBothSidesAndTheTransferResumes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  VethPair veth;
  const auto made = veth.make();
  ASSERT_TRUE(made) << made.error().describe();
  TwoInstallations two;
  auto start = [&](Installation& side) {
    const int i = &side == &two.a ? 0 : 1;
    EndpointServices services;
    services.bind = [ns = veth.net.name(i)](const crypto::SecretKey& secret, std::vector<std::string> alpns) {
      return bind_in(ns, secret, std::move(alpns));
    };
    two.start(side, std::move(services));
    std::lock_guard lock(side.mutex);
    ASSERT_TRUE(side.endpoint);
    two.addresses->set(side.id, {asio::ip::make_address(VethPair::ADDRESSES[i]), side.endpoint->endpoint.port()});
  };
  befriend(two, wait_real, start);
  {
    auto state = two.b.core->lock();
    auto connection = link_connection(state->links.at(two.a.id));
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->remote_address().address().to_string(), VethPair::ADDRESSES[0]);
  }

  // Large enough that the drop, a few nft runs after the checkpoint has grown, lands before the
  // last byte even on an idle machine: it doesn't compress, so the stream is as long as the file.
  const fs::path file = two.a.dir / "src" / "big.bin";
  constexpr std::size_t SIZE = 64u << 20;
  write_file(file, testing::random_bytes(SIZE, 5));
  const std::string id = queue(two, {file});
  ASSERT_TRUE(wait_real([&] { return in_phase(two.b, id, model::Phase::Incoming); }));
  const std::string incoming = job_of(two.b, id)->view.id;
  ASSERT_TRUE(model::answer_offer(*two.b.core, incoming, true));
  ASSERT_TRUE(checkpoint_grown(two.b, incoming));

  ASSERT_TRUE(veth.drop(1, true));
  auto paused = [&](Installation& side) {
    auto job = job_of(side, id);
    return job && job->view.paused;
  };
  ASSERT_TRUE(wait_real([&] { return paused(two.a) && paused(two.b); }))
      << "sender " << model::phase_name(job_of(two.a, id)->view.phase) << ", receiver "
      << model::phase_name(job_of(two.b, id)->view.phase);
  const auto stored = part_size(two.b, incoming);
  EXPECT_LT(stored, SIZE);
  ASSERT_TRUE(veth.drop(1, false));

  // The hellos of the next greeting make a new link; wake the greetings instead of waiting for
  // their tick.
  ASSERT_TRUE(wait_real([&] {
    two.a.core->greet.notify_one();
    two.b.core->greet.notify_one();
    std::this_thread::sleep_for(100ms);
    return !paused(two.b);
  }));
  ASSERT_TRUE(TwoInstallations::wait_until(
      [&] { return in_phase(two.b, id, model::Phase::Done) && in_phase(two.a, id, model::Phase::Done); }, 60'000ms))
      << job_of(two.b, id)->view.error.value_or("") << " / " << job_of(two.a, id)->view.error.value_or("");
  EXPECT_TRUE(read_file(*job_of(two.b, id)->view.path) == read_file(file));
}

}  // namespace
}  // namespace ostrel::net
