// Packing and unpacking folder archives, against the system's `zip -1 -r` and `unzip` on the same
// trees in the same run. Two trees on the disk: 1 GiB of mixed files (64 files of 16 MiB in 8
// folders, alternately text that compresses well and random bytes that does not), and one folder
// of 9,999 small files (the most a transfer of one folder can hold).
//
// Packing runs pack_folder on the blocking pool with the chunks taken off the channel and dropped,
// against `zip -1 -r -q - tree` writing to /dev/null (zip's own streaming form). Unpacking runs
// unpack_folder on the archive pack_folder made, against `unzip -q` of that same archive into an
// empty folder. The "ratio" counter is the reference's time over ours (above 1: we are faster).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/fs.hpp"
#include "files/pack/pack_folder.hpp"
#include "files/send_list.hpp"
#include "files/unpack/unpack_folder.hpp"
#include "runtime/cancel.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace ostrel::files {
namespace {

namespace fs = std::filesystem;

void write_bytes(const fs::path& path, const Bytes& bytes) {
  base::FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  (void)base::write_all(file.get(), bytes);
}

Bytes text(std::size_t n, std::size_t seed) {
  const std::string line = "line " + std::to_string(seed) + " of a document that repeats, as logs do\n";
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(line[i % line.size()]);
  return out;
}

Bytes noise(std::size_t n, std::mt19937_64& random) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

struct Tree {
  fs::path parent;  // a temporary folder holding the tree, the archive and the outputs
  std::string name;
  Prepared prepared;
  std::uint64_t bytes = 0;

  fs::path root() const { return parent / name; }
  fs::path archive() const { return parent / (name + ".zip"); }
};

Tree make_tree(const std::string& name, bool small) {
  char pattern[] = "/tmp/ostrel-bench-archive-XXXXXX";
  Tree tree{::mkdtemp(pattern), name, {}, 0};
  std::mt19937_64 random(7);
  if (small) {
    fs::create_directories(tree.root());
    for (std::size_t i = 0; i < 9'999; ++i) {
      const std::size_t size = 512 + random() % 8'192;
      const Bytes data = i % 2 == 0 ? text(size, i) : noise(size, random);
      write_bytes(tree.root() / ("file" + std::to_string(i) + ".dat"), data);
      tree.bytes += size;
    }
  } else {
    constexpr std::size_t FILE_SIZE = std::size_t{16} << 20;
    for (std::size_t folder = 0; folder < 8; ++folder) {
      const fs::path dir = tree.root() / ("folder" + std::to_string(folder));
      fs::create_directories(dir);
      for (std::size_t f = 0; f < 8; ++f) {
        const Bytes data = f % 2 == 0 ? text(FILE_SIZE, f) : noise(FILE_SIZE, random);
        write_bytes(dir / ("file" + std::to_string(f) + ".bin"), data);
        tree.bytes += FILE_SIZE;
      }
    }
  }
  const fs::path paths[] = {tree.root()};
  if (auto prepared = prepare_send_list(paths)) tree.prepared = std::move(*prepared);
  return tree;
}

// Built once, removed when the program ends.
struct KeptTree {
  Tree tree;
  ~KeptTree() {
    std::error_code ignored;
    fs::remove_all(tree.parent, ignored);
  }
};

const Tree& tree(bool small) {
  static const KeptTree mixed{make_tree("mixed", false)};
  static const KeptTree many{make_tree("small", true)};
  return small ? many.tree : mixed.tree;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `argv` in `folder` with its output to /dev/null; its time in seconds, or -1 on failure.
double time_command(const fs::path& folder, std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int status = 0;
  const bool ran = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0 &&
                   ::waitpid(pid, &status, 0) == pid;
  const double elapsed = seconds_since(start);
  posix_spawn_file_actions_destroy(&actions);
  return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

struct PackRun {
  Result<std::vector<crypto::Blake3Digest>> hashes = fail("not packed");
  Bytes archive;  // kept only when asked
};

// pack_folder on the blocking pool, as the transfer sender runs it.
runtime::Task<PackRun> run_pack(const Prepared& prepared, bool keep) {
  auto channel = runtime::bounded_channel<FolderChunk>(FOLDER_CHANNEL_CAPACITY);
  const auto executor = co_await asio::this_coro::executor;
  auto job = runtime::spawn(executor, runtime::spawn_blocking([&prepared, sender = std::move(channel.first)]() mutable {
                              return pack_folder(prepared, std::move(sender));
                            }));
  PackRun run;
  for (;;) {
    auto chunk = co_await channel.second.recv();
    if (!chunk) break;
    if (keep) run.archive.insert(run.archive.end(), chunk->data.begin(), chunk->data.end());
  }
  run.hashes = co_await job.join();
  co_return run;
}

runtime::Runtime& bench_runtime() {
  static auto* rt = new runtime::Runtime(2, 4);
  return *rt;
}

void report(benchmark::State& state, const Tree& t, double ours, double reference) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_MiB_per_s"] = n * static_cast<double>(t.bytes) / (1 << 20) / ours;
  state.counters["reference_MiB_per_s"] = n * static_cast<double>(t.bytes) / (1 << 20) / reference;
  state.counters["ratio"] = reference / ours;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.bytes));
}

void BM_PackVersusZip(benchmark::State& state) {
  const Tree& t = tree(state.range(0) != 0);
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto run = bench_runtime().block_on(run_pack(t.prepared, false));
    const double elapsed = seconds_since(start);
    if (!run || !run->hashes) {
      state.SkipWithError("pack_folder failed");
      return;
    }
    state.SetIterationTime(elapsed);
    ours += elapsed;
    const double zip = time_command(t.parent, {"zip", "-1", "-r", "-q", "-", t.name});
    if (zip < 0) {
      state.SkipWithError("zip failed");
      return;
    }
    reference += zip;
  }
  report(state, t, ours, reference);
}

void BM_UnpackVersusUnzip(benchmark::State& state) {
  const Tree& t = tree(state.range(0) != 0);
  auto packed = bench_runtime().block_on(run_pack(t.prepared, true));
  if (!packed || !packed->hashes) {
    state.SkipWithError("pack_folder failed");
    return;
  }
  write_bytes(t.archive(), packed->archive);
  const fs::path ours_out = t.parent / "ours";
  const fs::path unzip_out = t.parent / "unzip";
  double ours = 0;
  double reference = 0;
  for (auto _ : state) {
    fs::create_directories(ours_out);
    base::FileHandle archive(::open(t.archive().c_str(), O_RDONLY | O_CLOEXEC));
    runtime::CancellationToken token;
    const auto start = std::chrono::steady_clock::now();
    auto unpacked = unpack_folder(std::move(archive), *packed->hashes, ours_out, t.prepared.manifest.entries, token);
    const double elapsed = seconds_since(start);
    if (!unpacked) {
      state.SkipWithError(unpacked.error().describe().c_str());
      return;
    }
    state.SetIterationTime(elapsed);
    ours += elapsed;
    const double unzip = time_command(t.parent, {"unzip", "-q", t.archive().string(), "-d", unzip_out.string()});
    if (unzip < 0) {
      state.SkipWithError("unzip failed");
      return;
    }
    reference += unzip;
    fs::remove_all(ours_out);
    fs::remove_all(unzip_out);
  }
  report(state, t, ours, reference);
}

BENCHMARK(BM_PackVersusZip)->ArgName("small_files")->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnpackVersusUnzip)
    ->ArgName("small_files")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::files
