// A reliable transfer that survives kills: two installations, each a child process of this test
// in a network namespace of its own, joined by a veth pair. The receiver is killed (SIGKILL) at
// three random moments of a 256 MiB transfer and started again, then the sender is; the file
// must arrive byte-identical, exactly once, with no staging folder left and "done" in both
// histories. Needs root (skipped otherwise).

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "model/core.hpp"
#include "model/friends.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/endpoint.hpp"
#include "net/queue_send.hpp"
#include "net/resume/checkpoint.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/netns.hpp"
#include "support/run_task.hpp"
#include "support/sandbox.hpp"
#include "support/test_bytes.hpp"

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t PORT = 47810;
constexpr std::size_t SIZE = 256u << 20;

// One installation: its folders, its namespace and its veth address.
struct Side {
  fs::path data;
  fs::path downloads;
  std::string ns;
  std::string address;
  model::EndpointId id;
};

// Binds the endpoint on the fixed port, with short idle and handshake limits so that a killed
// peer is given up within seconds.
runtime::Task<Result<p2p::Endpoint>> bind_on_port(crypto::SecretKey secret, std::vector<std::string> alpns) {
  p2p::EndpointOptions options;
  options.port = PORT;
  options.idle_timeout = 2s;
  options.keep_alive = 500ms;
  options.handshake_timeout = 2s;
  co_return co_await p2p::Endpoint::bind(secret, std::move(alpns), options);
}

// The child's whole life: the installation of `self` runs in its namespace, dials `peer` at its
// veth address, accepts every offer, and sends `file` to the peer when given. Never returns:
// it runs until it is killed.
[[noreturn]] void run_installation(const Side& self, const Side& peer, std::optional<fs::path> file) {
  const int ns = ::open(("/run/netns/" + self.ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(3);
  ::close(ns);
  runtime::Runtime rt{4, 2};
  auto loaded = model::load_core(self.data, self.downloads, [](model::CoreEvent) {});
  if (!loaded) ::_exit(4);
  const std::shared_ptr<model::Core> core = *loaded;
  auto book = std::make_shared<StaticAddressBook>();
  book->set(peer.id, {asio::ip::make_address(peer.address), PORT});
  EndpointServices services;
  services.addresses = book;
  services.bind = [](const crypto::SecretKey& secret, std::vector<std::string> alpns) {
    return bind_on_port(secret, std::move(alpns));
  };
  runtime::spawn_detached(rt.executor(), run_endpoint(core, std::move(services)), [](const Error&) {});
  if (file && !rt.block_on(queue_send(core, SendRequest{peer.id, {*file}, "", 12, std::nullopt}))) ::_exit(5);
  for (;;) {
    std::vector<std::string> offers;
    {
      auto state = core->lock();
      for (const model::Job& job : state->jobs) {
        if (job.phase() == model::Phase::Incoming) offers.push_back(job.id());
      }
    }
    for (const auto& id : offers) (void)model::answer_offer(*core, id, true);
    std::this_thread::sleep_for(20ms);
  }
}

pid_t start(const Side& self, const Side& peer, std::optional<fs::path> file = std::nullopt) {
  const pid_t child = ::fork();
  if (child == 0) run_installation(self, peer, std::move(file));
  return child;
}

void kill_now(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

// The stream bytes the receiver's checkpoint holds (0 when there is none yet).
std::uint64_t stored(const Side& side) {
  std::error_code ec;
  for (fs::directory_iterator it(side.data / model::TRANSFERS_DIR, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".part") continue;
    std::error_code size;
    const auto bytes = fs::file_size(it->path(), size);
    if (!size) return bytes / CHECKPOINT_RECORD * CHECKPOINT_DATA;
  }
  return 0;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The saved records and checkpoints an installation keeps: none once its transfers ended.
std::size_t kept_transfers(const Side& side) {
  std::size_t kept = 0;
  for (const auto& name : names_in(side.data / model::TRANSFERS_DIR)) kept += name.ends_with(".job") || name.ends_with(".part");
  return kept;
}

bool same_content(const fs::path& a, const fs::path& b) {
  std::ifstream one(a, std::ios::binary), two(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (;;) {
    one.read(x.data(), static_cast<std::streamsize>(x.size()));
    two.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (one.gcount() != two.gcount() || !std::equal(x.begin(), x.begin() + one.gcount(), y.begin())) return false;
    if (one.gcount() == 0) return true;
  }
}

// Names both installations and makes them friends, in their stored profiles, before any child
// runs; the Cores are gone again before the first fork.
void befriend(Side& a, Side& b) {
  for (Side* side : {&a, &b}) {
    auto core = model::load_core(side->data, side->downloads, [](model::CoreEvent) {});
    ASSERT_TRUE(core) << core.error().describe();
    side->id = model::EndpointId{(*core)->identity.public_key};
  }
  for (auto [self, other, name] : {std::tuple{&a, &b, "Ann"}, std::tuple{&b, &a, "Bob"}}) {
    auto core = *model::load_core(self->data, self->downloads, [](model::CoreEvent) {});
    const model::ProfileChange befriend_other = [&](model::Profile& copy) -> Status {
      copy.name = name;
      copy.downloads = self->downloads;
      copy.contacts[other->id] = model::Contact{name == std::string("Ann") ? "Bob" : "Ann",
                                                model::ContactStatus::Friend, std::nullopt};
      return {};
    };
    ASSERT_TRUE(ostrel::testing::run_task(model::edit_profile(*core, befriend_other)));
    core->store().flush();
  }
}

// The finished jobs an installation has when it starts again: its history.
std::vector<model::JobView> history_of(const Side& side) {
  std::vector<model::JobView> finished;
  auto core = model::load_core(side.data, side.downloads, [](model::CoreEvent) {});
  if (!core) return finished;
  auto state = (*core)->lock();
  for (const model::Job& job : state->jobs) finished.push_back(job.view);
  return finished;
}

TEST(FaultRunNetnsTest, aTransferSurvivesItsReceiverKilledThreeTimesAndThenItsSender) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
  const std::string tag = std::to_string(getpid());
  auto net = ostrel::testing::VethNamespaces::make({"ostrel-fa-" + tag, "ofA" + tag, "10.231.17.1"},
                                                   {"ostrel-fb-" + tag, "ofB" + tag, "10.231.17.2"});
  ASSERT_TRUE(net) << net.error().describe();
  testing::Sandbox box;
  Side a{box / "a" / "data", box / "a" / "Downloads", net->name(0), "10.231.17.1", {}};
  Side b{box / "b" / "data", box / "b" / "Downloads", net->name(1), "10.231.17.2", {}};
  befriend(a, b);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path file = box / "a" / "src" / "big.bin";
  fs::create_directories(file.parent_path());
  {
    const Bytes bytes = testing::random_bytes(SIZE, 17);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }

  // The moments: three points of the data for the receiver, a later one for the sender.
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> within(0.05, 0.85);
  std::vector<double> moments{within(random), within(random), within(random)};
  std::sort(moments.begin(), moments.end());
  moments.push_back(std::uniform_real_distribution<double>(moments.back(), 0.95)(random));

  pid_t sender = start(a, b, file);
  pid_t receiver = start(b, a);
  const fs::path saved = b.downloads / "big.bin";
  for (std::size_t i = 0; i < moments.size(); ++i) {
    const auto at = static_cast<std::uint64_t>(moments[i] * SIZE);
    // A moment the transfer has passed already (it may end early) kills at once.
    (void)wait_for([&] { return stored(b) >= at || fs::exists(saved); }, 120s);
    if (i + 1 < moments.size()) {
      kill_now(receiver);
      receiver = start(b, a);
    } else {
      kill_now(sender);
      sender = start(a, b);
    }
  }
  const bool arrived = wait_for(
      [&] {
        return fs::exists(saved) && kept_transfers(a) == 0 && kept_transfers(b) == 0;
      },
      180s);
  kill_now(sender);
  kill_now(receiver);
  ASSERT_TRUE(arrived) << "the sender keeps " << kept_transfers(a) << " transfer files, the receiver "
                       << kept_transfers(b);

  EXPECT_EQ(names_in(b.downloads), std::vector<std::string>{"big.bin"}) << "exactly once, no staging folder";
  EXPECT_TRUE(same_content(saved, file));
  for (const Side* side : {&a, &b}) {
    const auto finished = history_of(*side);
    ASSERT_EQ(finished.size(), 1u) << side->ns;
    EXPECT_EQ(finished[0].phase, model::Phase::Done) << side->ns << ": " << finished[0].error.value_or("");
  }
  EXPECT_EQ(history_of(b)[0].path, saved);
}

}  // namespace
}  // namespace ostrel::net
