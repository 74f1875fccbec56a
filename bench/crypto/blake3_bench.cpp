// BLAKE3 of 1 GiB held in memory, on one thread, against the reference tool `b3sum
// --num-threads 1` hashing the same bytes from a file in /tmp (timed as a subprocess, so its
// time includes starting up and mapping the file). The "ratio" counter is b3sum's time over
// ours: our speed relative to the reference; the goal is at least 0.9.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/codecs.hpp"
#include "crypto/blake3.hpp"
#include "crypto/command.hpp"

namespace ostrel::crypto {
namespace {

constexpr std::size_t SIZE = std::size_t{1} << 30;

// 1 GiB of pseudo-random bytes, and the same bytes in a file for b3sum; the file goes when the
// program ends.
struct Input {
  Bytes bytes;
  std::filesystem::path path;

  Input() : bytes(SIZE), path("/tmp/ostrel-bench-blake3-" + std::to_string(::getpid()) + ".bin") {
    std::uint64_t x = 0x9e3779b97f4a7c15;
    for (std::size_t i = 0; i < SIZE; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    testing::write_file(path, bytes);
  }
  ~Input() { std::filesystem::remove(path); }
};

const Input& input() {
  static Input the_input;
  return the_input;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Blake3OneGiBVersusB3sum(benchmark::State& state) {
  const Input& in = input();
  const std::string command =
      "b3sum --num-threads 1 --no-names " + testing::quoted(in.path);
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    Blake3Digest digest = blake3_hash(in.bytes);
    double elapsed = seconds_since(start);
    state.SetIterationTime(elapsed);
    ours += elapsed;

    start = std::chrono::steady_clock::now();
    auto result = testing::run_command(command);
    reference += seconds_since(start);
    if (result.status != 0 || result.output != base::hex_encode(digest) + "\n") {
      state.SkipWithError("b3sum failed or gave another digest");
      return;
    }
  }
  const double gib = static_cast<double>(state.iterations());
  state.counters["ours_GiB_per_s"] = gib / ours;
  state.counters["b3sum_GiB_per_s"] = gib / reference;
  state.counters["ratio"] = reference / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SIZE));
}
BENCHMARK(BM_Blake3OneGiBVersusB3sum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::crypto

BENCHMARK_MAIN();
