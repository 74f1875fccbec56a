// Receiving 1 GiB from memory into the download folder, against `cat` copying the same bytes
// from one file to another on the same disk in the same run. The data is 8 files of 128 MiB whose
// 256 KiB blocks alternate between text (compresses well) and random bytes (does not). Both modes
// are measured: plain, and compressed (the stream then holds the blocks in their wire form).
// The "ratio" counter is cat's time over ours; the goal for the plain mode is at least 0.5.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/clock.hpp"
#include "files/receive.hpp"
#include "files/stream_fixtures.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILES = 8;
constexpr std::size_t FILE_SIZE = std::size_t{128} << 20;

class NoJob final : public ReceiveJob {
 public:
  void store_progress(std::uint64_t) override {}
  void set_saving() override {}
};

// The files' bytes, both streams, and a folder on the disk with the same bytes in one file.
struct Input {
  Manifest manifest;
  Bytes content;  // every file, one after the other
  Bytes plain;
  Bytes compressed;
  fs::path folder;

  Input() {
    char pattern[] = "/tmp/ostrel-bench-receive-XXXXXX";
    folder = ::mkdtemp(pattern);
    std::mt19937_64 random(42);
    const std::string_view line = "a line of text that repeats, as logs and documents do, 0123456789\n";
    content.resize(FILES * FILE_SIZE);
    for (std::size_t block = 0; block < content.size() / BLOCK_SIZE; ++block) {
      std::uint8_t* at = content.data() + block * BLOCK_SIZE;
      for (std::size_t i = 0; i < BLOCK_SIZE; ++i) {
        at[i] = block % 2 == 0 ? static_cast<std::uint8_t>(line[i % line.size()]) : static_cast<std::uint8_t>(random());
      }
    }
    for (std::size_t f = 0; f < FILES; ++f) {
      manifest.entries.push_back({"file" + std::to_string(f) + ".bin", FILE_SIZE});
      ByteView data(content.data() + f * FILE_SIZE, FILE_SIZE);
      testing::append_file(plain, data, false);
      testing::append_file(compressed, data, true);
    }
    int fd = ::open((folder / "source.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t at = 0; at < content.size();) at += static_cast<std::size_t>(::write(fd, content.data() + at, content.size() - at));
    ::close(fd);
  }
  ~Input() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

const Input& input() {
  static Input the_input;
  return the_input;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `cat source > target`, by argument vector; its time in seconds, or a negative value on failure.
double time_cat(const fs::path& source, const fs::path& target) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = "cat";
  std::string argument = source.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ran = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ) == 0 && ::waitpid(pid, &status, 0) == pid;
  double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

void BM_ReceiveOneGiBVersusCat(benchmark::State& state) {
  const bool compressed = state.range(0) != 0;
  const Input& in = input();
  runtime::Runtime rt(4, 4);
  const fs::path downloads = in.folder / "downloads";
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    testing::MemorySource source(compressed ? in.compressed : in.plain);
    NoJob job;
    ProgressReporter progress(job, runtime::real_clock());
    auto start = std::chrono::steady_clock::now();
    auto saved = rt.block_on(receive_files(source, in.manifest, downloads, compressed, job, progress));
    double elapsed = seconds_since(start);
    if (!saved) {
      state.SkipWithError(saved.error().describe().c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    ours += elapsed;
    fs::remove_all(downloads);

    double cat = time_cat(in.folder / "source.bin", in.folder / "copy.bin");
    fs::remove(in.folder / "copy.bin");
    if (cat < 0) {
      state.SkipWithError("cat failed");
      return;
    }
    reference += cat;
  }
  const double gib = static_cast<double>(state.iterations());
  state.counters["ours_GiB_per_s"] = gib / ours;
  state.counters["cat_GiB_per_s"] = gib / reference;
  state.counters["ratio"] = reference / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.content.size()));
}
BENCHMARK(BM_ReceiveOneGiBVersusCat)
    ->ArgName("compressed")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::files
