// One greeting tick with 200 friends, 190 of them offline, against the cost of copying the same
// friends list once (which every friends-list edit does under the same lock).
//
// The offline friends' addresses lead to a UDP port that never answers, so every hello that the
// tick starts would hang on its dial: the tick returns after starting them, without waiting.
// Counters: "tick_us", the time of one greet_friends call (an upper bound of its hold of the
// main lock, which covers the walk only: the hello tasks are made and started after it); "ratio", that time over the time of the reference copy; "budget", that time over
// the 5 ms allowed for one tick.

#include <benchmark/benchmark.h>

#include <asio/ip/udp.hpp>

#include <chrono>

#include "model/core.hpp"
#include "model/friends.hpp"
#include "net/endpoint.hpp"
#include "net/links.hpp"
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
    endpoint = PeerEndpoint{*bound, book, rt.executor()};
  }
  // The hellos still dialling are dropped with the runtime, before anything they use.
  ~Setup() { rt.shutdown(); }
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void BM_GreetingTick(benchmark::State& bench) {
  Setup& s = setup();
  double tick_total = 0;
  double copy_total = 0;
  for (auto _ : bench) {
    {
      auto state = s.core->lock();
      state->greeting.clear();  // every friend is greeted again, as on a tick after the hellos ended
    }
    const auto started = std::chrono::steady_clock::now();
    greet_friends(s.core, s.endpoint);
    const auto greeted = std::chrono::steady_clock::now();
    {
      auto state = s.core->lock();
      model::Profile copy = state->profile;
      benchmark::DoNotOptimize(copy);
    }
    const auto copied = std::chrono::steady_clock::now();
    tick_total += std::chrono::duration<double, std::micro>(greeted - started).count();
    copy_total += std::chrono::duration<double, std::micro>(copied - greeted).count();
  }
  const double ticks = static_cast<double>(bench.iterations());
  bench.counters["tick_us"] = tick_total / ticks;
  bench.counters["ratio"] = tick_total / copy_total;
  bench.counters["budget"] = tick_total / ticks / 5000.0;
}
BENCHMARK(BM_GreetingTick)->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::net

BENCHMARK_MAIN();
