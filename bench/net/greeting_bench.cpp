// One greeting tick with 200 friends, 190 of them offline, against the cost of copying the same
// friends list once (which every friends-list edit does under the same lock).
//
// The offline friends' addresses lead to a UDP port that never answers, so every hello that the
// tick starts would hang on its dial: the tick returns after starting them, without waiting.
//
// The main lock's hold is measured from outside: while greet_friends runs, another thread takes
// and releases the lock over and over, timing each acquisition. greet_friends holds the lock
// once, for its walk (the hello tasks are made and started after it, and none of them takes the
// lock before its dial ends), so the longest of those waits is that hold, plus at most one hold
// of the prober's own and its scheduling noise: an upper bound.
//
// Counters, each the median over the ticks: "tick_us", the whole greet_friends call; "hold_us",
// the main-lock hold of the walk; "ratio", the hold over the time of the reference copy;
// "budget", the hold over the 5 ms of main-lock time allowed for one tick.

#include <benchmark/benchmark.h>

#include <asio/ip/udp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "model/core.hpp"
#include "model/friends.hpp"
#include "net/endpoint.hpp"
#include "net/links.hpp"
#include "net/presence.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

constexpr int FRIENDS = 200;
constexpr int ONLINE = 10;

class Silent final : public model::PeerConnection {
 public:
  void close(std::uint64_t, std::string_view) override {}
  bool closed() const override { return false; }
};

struct Setup {
  testing::Sandbox dir;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<model::Core> core;
  PeerEndpoint endpoint;
  asio::io_context silent_io;
  asio::ip::udp::socket silent{silent_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  Setup() {
    core = *model::load_core(dir / "data", dir / "downloads", {});
    auto book = std::make_shared<StaticAddressBook>();
    const asio::ip::udp::endpoint nowhere = silent.local_endpoint();
    {
      auto state = core->lock();
      state->profile.name = "Ann";
      for (int i = 0; i < FRIENDS; ++i) {
        const model::EndpointId id{crypto::generate_key_pair().public_key};
        state->profile.contacts[id] = model::Contact{"Friend " + std::to_string(i), model::ContactStatus::Friend, {}};
        book->set(id, nowhere);
        if (i < ONLINE) {
          model::PeerLink link;
          link.connection = std::make_shared<Silent>();
          link.last_hello = state->clock->now();
          link.friendship = true;
          state->links[id] = link;
        }
      }
    }
    auto key = crypto::generate_key_pair();
    std::vector<std::string> alpns{std::string(MAIN_ALPN)};
    auto bound = rt.block_on(p2p::Endpoint::bind(key.secret, std::move(alpns)));
    endpoint.endpoint = *bound;
    endpoint.addresses = book;
    endpoint.executor = rt.executor();
  }
  // The hellos still dialling are dropped with the runtime, before anything they use.
  ~Setup() { rt.shutdown(); }
};

double micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Runs `work` while another thread keeps acquiring Core's main lock; gives the longest of those
// acquisitions in microseconds.
template <class F>
double longest_lock_wait(model::Core& core, F work) {
  std::atomic<bool> probing = false;
  std::atomic<bool> done = false;
  double longest = 0;
  std::thread prober([&] {
    while (!done.load()) {
      const auto asked = std::chrono::steady_clock::now();
      { auto state = core.lock(); }
      longest = std::max(longest, micros(std::chrono::steady_clock::now() - asked));
      probing.store(true);
    }
  });
  while (!probing.load()) std::this_thread::yield();
  work();
  done.store(true);
  prober.join();
  return longest;
}

Setup& setup() {
  static Setup shared;
  return shared;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_GreetingTick(benchmark::State& bench) {
  Setup& s = setup();
  std::vector<double> ticks, holds, copies;
  for (auto _ : bench) {
    {
      auto state = s.core->lock();
      state->greeting.clear();  // every friend is greeted again, as on a tick after the hellos ended
    }
    double tick = 0;
    holds.push_back(longest_lock_wait(*s.core, [&] {
      const auto started = std::chrono::steady_clock::now();
      greet_friends(s.core, s.endpoint);
      tick = micros(std::chrono::steady_clock::now() - started);
    }));
    ticks.push_back(tick);
    const auto copying = std::chrono::steady_clock::now();
    {
      auto state = s.core->lock();
      model::Profile copy = state->profile;
      benchmark::DoNotOptimize(copy);
    }
    copies.push_back(micros(std::chrono::steady_clock::now() - copying));
  }
  const double hold = median(holds);
  bench.counters["tick_us"] = median(ticks);
  bench.counters["hold_us"] = hold;
  bench.counters["ratio"] = hold / median(copies);
  bench.counters["budget"] = hold / 5000.0;
}
BENCHMARK(BM_GreetingTick)->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::net

BENCHMARK_MAIN();
