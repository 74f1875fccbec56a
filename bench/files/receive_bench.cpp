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
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "crypto/blake3.hpp"
#include "files/blocks/codec.hpp"
#include "files/receive.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t FILES = 8;
constexpr std::size_t FILE_SIZE = std::size_t{128} << 20;

void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(const Bytes& bytes) : bytes_(bytes) {}
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override {
    if (bytes_.size() - at_ < into.size()) co_return fail("unexpected end of stream", ErrorKind::Closed);
    std::memcpy(into.data(), bytes_.data() + at_, into.size());
    at_ += into.size();
    co_return Status{};
  }

 private:
  const Bytes& bytes_;
  std::size_t at_ = 0;
};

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
      for (std::size_t at = 0; at < FILE_SIZE; at += BLOCK_SIZE) {
        ByteView block = data.subspan(at, BLOCK_SIZE);
        append(plain, block);
        auto body = compress_block(block);
        const std::uint32_t length = static_cast<std::uint32_t>(body ? body->size() : block.size());
        for (int shift = 24; shift >= 0; shift -= 8) compressed.push_back(static_cast<std::uint8_t>(length >> shift));
        append(compressed, body ? ByteView(*body) : block);
      }
      const auto hash = crypto::blake3_hash(data);
      append(plain, hash);
      append(compressed, hash);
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
    MemorySource source(compressed ? in.compressed : in.plain);
    NoJob job;
    ProgressReporter progress(job, base::monotonic_now());
    auto start = std::chrono::steady_clock::now();
    auto saved = rt.block_on(receive_files(source, in.manifest, downloads, compressed, progress));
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
