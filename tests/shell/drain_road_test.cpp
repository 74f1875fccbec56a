// The drain with a real transfer between two installations: the receiving side quits while a
// transfer is coming in. A level-1 transfer keeps no saved record and is cancelled; a level-4
// one (a folder, sent as one archive) keeps its record and resumes at the next start.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "desktop/managed.hpp"
#include "model/friends.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/resume/checkpoint.hpp"
#include "net/transfer_friends_test.hpp"
#include "runtime/clock.hpp"
#include "shell/lifecycle.hpp"
#include "support/test_bytes.hpp"

namespace ostrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using model::Phase;
using testing::Friends;
using testing::TwoInstallations;

void sparse_file(const fs::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

void write_file(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::write_atomic(path.parent_path(), path.filename().string(), bytes));
}

bool same_content(const fs::path& a, const fs::path& b) {
  constexpr std::uint64_t LIMIT = 1u << 30;
  auto left = base::read_file_capped(a, LIMIT);
  auto right = base::read_file_capped(b, LIMIT);
  return left && right && *left == *right;
}

std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

struct DrainRun {
  int exit_code = -1;
  int rounds = 0;
};

// Quits B as its exit hook does it: the closing token, then the drain on the runtime. The
// drain's clock is a manual one: each 25 ms round comes once its timer waits, after up to 50 ms
// of real time for `settled` (what the drain waits for ends in real time). `at_exit` runs where
// the process would end, when the drain asks for the exit.
DrainRun quit(Friends& f, const std::shared_ptr<Background>& background, const std::function<bool()>& settled,
              const std::function<void()>& at_exit = [] {}) {
  desktop::ManagedState state;
  state.manage(f.b().core);
  state.manage(background);
  runtime::ManualClock clock;
  std::atomic<int> exit_code{-1};
  desktop::RunEvent request{desktop::RunEvent::Kind::ExitRequested, 0};
  on_run_event(state, request, [&](std::optional<int> code, std::shared_ptr<model::Core> core) {
    DrainEnd end{.save_widgets = [] {},
                 .request_exit = [&](int c) {
                   at_exit();
                   exit_code = c;
                 }};
    runtime::spawn_detached(f.two.runtime.executor(), shutdown(background, code, std::move(core), clock, std::move(end)));
  });
  EXPECT_TRUE(request.held);

  const int limit = static_cast<int>(DRAIN_LIMIT / DRAIN_ROUND);
  DrainRun run;
  while (exit_code == -1 && run.rounds < limit) {
    TwoInstallations::wait_until([&] { return exit_code != -1 || clock.pending_timers() > 0; });
    TwoInstallations::wait_until([&] { return exit_code != -1 || settled(); }, 50ms);
    if (exit_code != -1) break;
    // Only a round's timer is moved on; the drain's last step, the wait for the data folder's
    // writer, has its timer at the limit and ends in real time.
    const auto next = clock.next_deadline();
    if (next && *next <= clock.now() + DRAIN_ROUND) {
      clock.advance(DRAIN_ROUND);
      ++run.rounds;
    } else {
      TwoInstallations::wait_until([&] { return exit_code != -1; }, 50ms);
    }
  }
  // The drain may still be between its last round and its exit request.
  TwoInstallations::wait_until([&] { return exit_code != -1; });
  run.exit_code = exit_code;
  return run;
}

std::shared_ptr<Background> background_of(Friends& f) {
  auto background = std::make_shared<Background>();
  background->endpoint_task = std::move(f.b().task);
  background->tracker = std::make_shared<runtime::TaskTracker>();
  return background;
}

TEST(DrainRoadTest, quittingWhileAnUnsavedReceiveRunsCancelsItAndExits) {
  Friends f(1, false);
  ASSERT_TRUE(f.online());
  const auto big = f.a().dir / "big.bin";
  sparse_file(big, std::uint64_t(4) << 30);
  auto sent = f.send({big});
  ASSERT_TRUE(sent) << sent.error().describe();
  auto offer = f.incoming();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(model::answer_offer(*f.b().core, *offer, true));
  ASSERT_TRUE(TwoInstallations::wait_until([&] {
    const auto in = f.view(f.b(), *offer);
    return in->phase == Phase::Receiving && in->progress > 0;
  }));
  EXPECT_FALSE(f.view(f.b(), *offer)->paused);

  // The exit must come from the ended transfer, before 4 s.
  auto background = background_of(f);
  const auto run = quit(f, background, [&] {
    return !model::is_active(f.view(f.b(), *offer)->phase) && background->endpoint_task.is_finished();
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.rounds, static_cast<int>(DRAIN_LIMIT / DRAIN_ROUND));
  EXPECT_EQ(f.view(f.b(), *offer)->phase, Phase::Cancelled);
  EXPECT_TRUE(background->endpoint_task.is_finished());
  EXPECT_TRUE(background->closing);
}

TEST(DrainRoadTest, quittingWhileASavedArchiveReceiveRunsKeepsItForTheNextStart) {
  Friends f(4, false);
  ASSERT_TRUE(f.online());
  // The harness makes friends in memory; the next start reads them from friends.json.
  const model::ProfileChange keep = [](model::Profile&) -> Status { return {}; };
  ASSERT_TRUE(f.two.run(model::edit_profile(*f.b().core, keep)));
  // A folder, which a current peer sends as one compressed archive; its data doesn't shrink, so
  // the quit comes well before its end.
  const fs::path album = f.a().dir / "album";
  write_file(album / "notes.txt", testing::text_bytes(1 << 20));
  write_file(album / "raw" / "take.bin", testing::random_bytes(48u << 20, 7));
  auto sent = f.send({album});
  ASSERT_TRUE(sent) << sent.error().describe();
  auto offer = f.incoming();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(model::answer_offer(*f.b().core, *offer, true));
  const fs::path part = model::part_path(f.b().core->data_dir, *offer);
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return size_or_zero(part) >= 16 * net::CHECKPOINT_RECORD; }, 20'000ms));

  // What the data folder holds when the drain asks for the exit is what the next start finds:
  // the process ends there without waiting for anything.
  const fs::path data = f.b().core->data_dir;
  const fs::path left = f.b().dir / "left-at-exit";
  auto background = background_of(f);
  const auto run = quit(f, background, [&] { return background->endpoint_task.is_finished(); },
                        [&] { fs::copy(data, left, fs::copy_options::recursive); });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_LT(run.rounds, static_cast<int>(DRAIN_LIMIT / DRAIN_ROUND));
  EXPECT_TRUE(background->endpoint_task.is_finished());
  {
    const auto kept = f.view(f.b(), *offer);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->phase, Phase::Receiving) << "a job with a saved record is not cancelled";
  }
  const auto stored = size_or_zero(left / part.lexically_relative(data));
  EXPECT_GE(stored, 16 * net::CHECKPOINT_RECORD);
  ASSERT_TRUE(fs::exists(left / model::TRANSFERS_DIR / (*offer + ".job")));

  // The next start, from what was left: the job comes back under its id and the data continues
  // from the checkpoint, which only grows.
  // The old Core's writer must not write into the folder once it is replaced.
  const std::weak_ptr<model::Core> old = f.b().core;
  background.reset();
  f.b().core.reset();
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return old.expired(); }));
  fs::remove_all(data);
  fs::rename(left, data);
  f.two.restart(f.two.b);
  ASSERT_TRUE(f.view(f.b(), *offer)) << "the job was not restored";
  std::uintmax_t smallest = size_or_zero(part);
  const bool done = TwoInstallations::wait_until(
      [&] {
        const auto in = f.view(f.b(), *offer);
        if (in && in->phase == Phase::Receiving) smallest = std::min(smallest, size_or_zero(part));
        const auto out = f.view(f.a(), *sent);
        return in && out && !model::is_active(in->phase) && !model::is_active(out->phase);
      },
      60'000ms);
  ASSERT_TRUE(done);
  EXPECT_GE(smallest, stored) << "the resume started again from the beginning";
  const auto in = f.view(f.b(), *offer);
  ASSERT_EQ(in->phase, Phase::Done) << in->error.value_or("");
  EXPECT_EQ(f.view(f.a(), *sent)->phase, Phase::Done);
  ASSERT_TRUE(in->path);
  EXPECT_TRUE(same_content(*in->path / "notes.txt", album / "notes.txt"));
  EXPECT_TRUE(same_content(*in->path / "raw" / "take.bin", album / "raw" / "take.bin"));
}

}  // namespace
}  // namespace ostrel::shell
