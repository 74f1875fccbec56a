// A send to the built-in group of 16 friends against 16 sends of the same file to the same
// friends one by one, alternated in each round so that both meet the same disk and load.
//
// Both queue the same 16 transfers; the group send adds its one check under the main lock and
// the batch. Between the halves of a round the job table is emptied, so each half starts below
// the limit of active transfers.
//
// Counters, each the median over the rounds: "group_us", "direct_us", and "ratio", the group
// send over the direct sends (the target is at most 1.1).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "model/core.hpp"
#include "net/queue_send.hpp"
#include "runtime/runtime.hpp"
#include "sharing/send_to_targets.hpp"
#include "support/sandbox.hpp"

namespace ostrel::sharing {
namespace {

constexpr int MEMBERS = 16;

struct Setup {
  testing::Sandbox dir;
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  std::shared_ptr<model::Core> core;
  std::vector<model::EndpointId> friends;
  std::filesystem::path file = dir / "photo.jpg";

  Setup() {
    std::filesystem::create_directories(dir / "downloads");
    core = *model::load_core(dir / "data", dir / "downloads", [](model::CoreEvent) {});
    auto state = core->lock();
    for (int i = 0; i < MEMBERS; ++i) {
      model::EndpointId id{crypto::generate_key_pair().public_key};
      state->profile.contacts[id] = model::Contact{"F", model::ContactStatus::Friend, std::nullopt};
      friends.push_back(id);
    }
    std::ranges::sort(friends, [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    std::ofstream(file) << std::string(64 * 1024, 'x');
  }

  void clear_jobs() {
    core->store().flush();
    core->lock()->jobs.clear();
  }
};

double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

runtime::Task<void> direct_sends(Setup& s) {
  for (const auto& peer : s.friends) {
    net::SendRequest request;  // named: GCC 12 cannot copy an array member into a coroutine temporary
    request.peer = peer;
    request.paths = {s.file};
    request.hours = SEND_OFFER_HOURS;
    auto sent = co_await net::send_dropped(s.core, std::move(request));
    if (!sent) throw std::runtime_error(sent.error().message);
  }
}

void BM_GroupSend(benchmark::State& bench) {
  Setup s;
  std::vector<double> group, direct;
  for (auto _ : bench) {
    const auto started = std::chrono::steady_clock::now();
    auto sent = s.rt.block_on(send_to_targets(s.core, std::string(model::FRIENDS_GROUP), {s.file}, std::string()));
    group.push_back(micros(std::chrono::steady_clock::now() - started));
    if (!sent) bench.SkipWithError(sent.error().message.c_str());
    s.clear_jobs();

    const auto direct_started = std::chrono::steady_clock::now();
    s.rt.block_on(direct_sends(s));
    direct.push_back(micros(std::chrono::steady_clock::now() - direct_started));
    s.clear_jobs();
  }
  s.core->closing.cancel();
  bench.counters["group_us"] = median(group);
  bench.counters["direct_us"] = median(direct);
  bench.counters["ratio"] = median(group) / median(direct);
}
BENCHMARK(BM_GroupSend)->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ostrel::sharing

BENCHMARK_MAIN();
