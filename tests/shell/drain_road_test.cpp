// The drain with a real transfer between two installations: the receiving side quits while a
// level-1 transfer, which keeps no saved record, is coming in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <vector>

#include "desktop/managed.hpp"
#include "model/jobs.hpp"
#include "net/transfer_friends_test.hpp"
#include "runtime/clock.hpp"
#include "shell/lifecycle.hpp"

namespace ostrel::shell {
namespace {

using namespace std::chrono_literals;
using model::Phase;
using testing::Friends;
using testing::TwoInstallations;

void sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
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

  // B quits as its exit hook does it: the closing token, then the drain on the runtime.
  desktop::ManagedState state;
  state.manage(f.b().core);
  auto background = std::make_shared<Background>();
  background->endpoint_task = std::move(f.b().task);
  background->tracker = std::make_shared<runtime::TaskTracker>();
  state.manage(background);
  runtime::ManualClock clock;
  std::atomic<int> exit_code{-1};
  desktop::RunEvent quit{desktop::RunEvent::Kind::ExitRequested, 0};
  on_run_event(state, quit, [&](std::optional<int> code, std::shared_ptr<model::Core> core) {
    runtime::spawn_detached(f.two.runtime.executor(),
                            shutdown(background, code, std::move(core), clock,
                                     DrainEnd{.save_widgets = [] {}, .request_exit = [&](int c) { exit_code = c; }}));
  });
  ASSERT_TRUE(quit.held);

  // Each 25 ms round of the drain's clock comes once its timer waits; meanwhile the cancelled
  // transfer ends in real time. The exit must come from the ended transfer, before 4 s.
  const int limit = static_cast<int>(DRAIN_LIMIT / DRAIN_ROUND);
  int rounds = 0;
  while (exit_code == -1 && rounds < limit) {
    TwoInstallations::wait_until([&] { return exit_code != -1 || clock.pending_timers() > 0; });
    TwoInstallations::wait_until([&] { return exit_code != -1 || !model::is_active(f.view(f.b(), *offer)->phase); },
                                 50ms);
    if (exit_code == -1) {
      clock.advance(DRAIN_ROUND);
      ++rounds;
    }
  }
  EXPECT_EQ(exit_code, 0);
  EXPECT_LT(rounds, limit);
  EXPECT_EQ(f.view(f.b(), *offer)->phase, Phase::Cancelled);
  EXPECT_TRUE(background->endpoint_task.is_finished());
  EXPECT_TRUE(background->closing);
}

}  // namespace
}  // namespace ostrel::shell
