// The model's two speed targets, each reported with its ratio to the target (below 1 is within
// it) and to a reference measured in the same run:
// - validate_manifest on 10,000 entries of deep non-ASCII paths: well under 50 ms; the reference
//   is writing the same list as JSON, one pass that validation also makes.
// - build_snapshot with 16 active jobs of 10,000 names each and 100 finished jobs holds the main
//   lock (it holds it for its whole run) under 5 ms; the reference is a deep copy of the same
//   item names, what the snapshot would cost if it copied them.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/manifest.hpp"
#include "model/core.hpp"
#include "model/snapshot.hpp"

namespace {

using namespace ostrel;

constexpr double VALIDATE_TARGET_MS = 50.0;
constexpr double SNAPSHOT_TARGET_MS = 5.0;

// 100 top-level folders, each a chain of 9 nested folders with 10 files in every one of them.
files::Manifest deep_manifest() {
  files::Manifest manifest;
  for (int top = 0; manifest.entries.size() < files::MAX_ENTRIES; ++top) {
    std::string path = "Ordner-\xC3\xA4\xC3\xB6\xC3\xBC-" + std::to_string(top);
    manifest.entries.push_back({path, std::nullopt});
    for (int depth = 0; depth < 9 && manifest.entries.size() < files::MAX_ENTRIES; ++depth) {
      path += "/\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0-\xE6\x96\x87\xE4\xBB\xB6-" + std::to_string(depth);
      manifest.entries.push_back({path, std::nullopt});
      for (int file = 0; file < 10 && manifest.entries.size() < files::MAX_ENTRIES; ++file) {
        manifest.entries.push_back({path + "/\xC3\x89t\xC3\xA9-" + std::to_string(file) + ".txt", 1000});
      }
    }
  }
  return manifest;
}

using Clock = std::chrono::steady_clock;

// Milliseconds per call of `work`, over `calls` calls.
template <class F>
double ms_per_call(int calls, F&& work) {
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / calls;
}

// Times the measured work across the benchmark loop and reports its ratios to the target and to
// the reference work, run up to 20 times after the loop.
template <class F, class R>
void measure(benchmark::State& state, double target_ms, F&& work, R&& reference) {
  const auto start = Clock::now();
  for (auto _ : state) work();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  constexpr benchmark::IterationCount REFERENCE_CALLS = 20;
  const double reference_ms =
      ms_per_call(static_cast<int>(std::min(state.iterations(), REFERENCE_CALLS)), reference);
  state.counters["ms"] = ms;
  state.counters["target_ratio"] = ms / target_ms;
  state.counters["reference_ratio"] = ms / reference_ms;
}

void BM_ValidateManifest(benchmark::State& state) {
  const files::Manifest manifest = deep_manifest();
  if (!files::validate_manifest(manifest)) state.SkipWithError("the list must be valid");
  measure(
      state, VALIDATE_TARGET_MS, [&] { benchmark::DoNotOptimize(files::validate_manifest(manifest)); },
      [&] { benchmark::DoNotOptimize(files::serialize_manifest(manifest)); });
}

// A job table of a Core loaded from a fresh temporary folder, removed afterwards.
struct Table {
  std::filesystem::path folder;
  std::shared_ptr<model::Core> core;

  ~Table() {
    core.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  Table() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) folder = pattern;
    auto loaded = model::load_core(folder / "data", folder / "Downloads", {});
    core = *loaded;
    auto peer = core->endpoint_id;
    files::Manifest many;
    for (int i = 0; i < 10'000; ++i) {
      many.entries.push_back({"Fotografie-\xC3\xA4\xC3\xB6-" + std::to_string(i) + ".jpg", 123456});
    }
    files::Manifest one{{{"Bericht-\xC3\xBC.pdf", 10}}};
    auto locked = core->lock();
    for (int i = 0; i < 100; ++i) {
      model::Job job = model::new_job(peer, "Bo", one);
      job.view.phase = model::Phase::Done;
      job.view.finished = 1'700'000'000;
      locked->jobs.push_back(std::move(job));
    }
    for (int i = 0; i < 16; ++i) {
      model::Job job = model::new_job(peer, "Bo", many);
      job.view.phase = model::Phase::Sending;
      locked->jobs.push_back(std::move(job));
    }
  }
};

void BM_BuildSnapshot(benchmark::State& state) {
  Table table;
  std::vector<std::vector<std::string>> names;
  for (auto& job : table.core->lock()->jobs) names.push_back(job.view.names.get());
  measure(
      state, SNAPSHOT_TARGET_MS, [&] { benchmark::DoNotOptimize(model::build_snapshot(*table.core)); },
      [&] {
        std::vector<std::vector<std::string>> copy = names;
        benchmark::DoNotOptimize(copy);
      });
}

}  // namespace

BENCHMARK(BM_ValidateManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildSnapshot)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
