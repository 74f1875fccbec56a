// The main page's thumbnail of a received 12-megapixel JPEG (4000 x 3000): "act" with a Preview
// action through the command router, against preview_image_file called directly on the same
// file in the same run. What "act" adds (the router, the job-table lookup, the image permit, the
// hop to the blocking pool and back, the answer) should stay within 10 ms. Counters: act_ms,
// direct_ms (best of the runs of each, taken in turns), extra_ms and act_vs_direct.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "crypto/ed25519.hpp"
#include "gallery/fixtures.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/received.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/recording_launcher.hpp"
#include "support/sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Each iteration makes the same preview twice, first as a routed page call and then directly, and
// the quickest run of each is kept so that a single slow one does not count. The routed call names
// the photo only by job id and index, so the setup first enters it in Core's job table as a
// finished incoming transfer. The host's services are also registered before the first call. The
// benchmark thread waits for the routed answer, so both times run to the finished result.
double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_PreviewThroughAct(benchmark::State& state) {
  testing::Sandbox sandbox;
  const fs::path downloads = sandbox / "Downloads";
  fs::create_directories(downloads);
  const fs::path photo = downloads / "photo.jpg";
  {
    Bytes jpeg = testing::images::jpeg(testing::images::pattern(4000, 3000, 3, true), 90);
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when file_size reads it for the manifest.
    std::ofstream(photo, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  }
  runtime::Runtime runtime;
  auto core = *model::load_core(sandbox / "data", downloads, [](model::CoreEvent) {});
  files::Manifest manifest{{files::Entry{"photo.jpg", fs::file_size(photo)}}};
  // The fixed seed gives the same peer key in every run.
  model::Job job = model::new_job(model::EndpointId{crypto::key_pair_from_seed(Bytes(32, 7))->public_key}, "Ana", manifest);
  job.view.phase = model::Phase::Done;
  job.view.incoming = true;
  job.location = photo;
  // Index 0 here is the index that the page call asks for.
  job.sources = {{0, photo}};
  // The id is copied out before the job is moved into the table.
  const std::string id = job.id();
  core->lock()->jobs.push_back(std::move(job));

  desktop::ManagedState managed;
  managed.manage(core);
  managed.manage(std::make_shared<app::TaskExecutor>(runtime.executor()));
  // The explicit pointer type registers the launcher as the interface, not as the recording class;
  // the AppHandle below is treated alike.
  managed.manage(std::shared_ptr<gallery::Launcher>(std::make_shared<testing::RecordingLauncher>()));
  managed.manage(std::make_shared<app::Clipboard>([] { return nullptr; }));
  managed.manage(std::shared_ptr<desktop::AppHandle>(std::make_shared<testing::FakeApp>()));
  const app::CommandHost host{managed, [] { return std::shared_ptr<invite::UrlOpener>(); }};

  std::string failure;
  auto through_act = [&] {
    std::promise<desktop::PageAnswer> answered;
    auto answer = answered.get_future();
    // The responder refers to a local promise, which stays alive because get() below blocks until
    // the answer is set. It must be called once only, since a second set_value would throw.
    desktop::PageResponder respond = [&answered](desktop::PageAnswer a) { answered.set_value(std::move(a)); };
    desktop::PageCall call{"main", "act", {{"action", {{"type", "preview"}, {"id", id}, {"index", 0}}}}};
    app::route_call(host, call, respond);
    auto got = answer.get();
    if (!got) failure = got.error();
    // A value that is not a string also counts as a failure, and `failure` then stays as it was.
    return got && got->is_string();
  };
  auto direct = [&] {
    // The permit is moved into the call, so each run acquires its own.
    auto text = gallery::preview_image_file(photo, std::move(*gallery::image_permit().try_acquire()));
    benchmark::DoNotOptimize(text);
    return text.has_value();
  };

  // Both start far above a real run, so the first measurement replaces them.
  double act_best = 1e9, direct_best = 1e9;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!through_act()) return state.SkipWithError(("the act preview failed: " + failure).c_str());
    act_best = std::min(act_best, ms_since(start));
    // The clock restarts here, which keeps the routed half out of the direct time.
    start = Clock::now();
    if (!direct()) return state.SkipWithError("preview_image_file failed");
    direct_best = std::min(direct_best, ms_since(start));
  }
  state.counters["act_ms"] = act_best;
  state.counters["direct_ms"] = direct_best;
  // With bests of 130 ms and 125 ms this gives 5 ms extra and a ratio of 1.04. The two bests may
  // come from different iterations.
  state.counters["extra_ms"] = act_best - direct_best;
  state.counters["act_vs_direct"] = act_best / direct_best;
}

BENCHMARK(BM_PreviewThroughAct)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
