// Clipboard pastes, each against a reference measured in the same run:
// - BM_PreviewFiles: the preview of 32 files of 4 MiB (read through the clipboard commands'
//   own road, a clipboard that answers at once, on a runtime shaped as the application's)
//   against `cat` of the same files to /dev/null, the two alternating; min, median and max of
//   each. Counter "vs_cat", our median over cat's (the target is at most 1.5). cat reads into
//   one small buffer that stays in the processor's cache, while a preview keeps every byte, so
//   it writes 128 MiB to memory that cat never touches; "cat_start_ms" is what cat's time holds
//   of starting a process.
// - BM_DraftMemory: the peak memory that a 128 MiB draft (32 files of 4 MiB) adds to a fresh
//   process through its preview and its staging for a send, over its bytes. Counter
//   "peak_vs_bytes", the worst round (the target is at most 1.2). The peak is the kernel's
//   high-water mark, reset once the files are written.
// - BM_PastePreview: make_paste_preview of a photo-like 4000 x 3000 PNG, in a fresh process,
//   against `convert FILE -resize 960x720 OUT.png`, also fresh. Counter "vs_convert" (the
//   target is at most 1).
// Files are read from the page cache: each reference reads them first.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "crypto/ed25519.hpp"
#include "gallery/fixtures.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"
#include "sharing/clipboard_preview.hpp"
#include "sharing/clipboard_send.hpp"
#include "support/sandbox.hpp"

extern char** environ;

namespace ostrel::sharing {
namespace {

namespace fs = std::filesystem;
constexpr int FILES = 32;
constexpr std::size_t FILE_BYTES = 4 * 1024 * 1024;

class ListedFiles final : public ClipboardSource {
 public:
  explicit ListedFiles(std::string list) : list_(std::move(list)) {}
  runtime::Task<std::optional<Bytes>> read(ClipboardFormat format) override {
    if (format != ClipboardFormat::UriList) co_return std::nullopt;
    co_return to_bytes(list_);
  }

 private:
  std::string list_;
};

struct Setup {
  testing::Sandbox dir;
  runtime::Runtime rt;  // shaped as the application's: one executor thread and the default pool
  std::shared_ptr<model::Core> core;
  std::shared_ptr<Drafts> drafts = std::make_shared<Drafts>();
  std::shared_ptr<ClipboardSource> source;
  model::EndpointId peer{crypto::generate_key_pair().public_key};
  std::vector<std::string> paths;

  Setup() {
    fs::create_directories(dir / "downloads");
    core = *model::load_core(dir / "data", dir / "downloads", [](model::CoreEvent) {});
    core->lock()->profile.contacts[peer] = model::Contact{"F", model::ContactStatus::Friend, std::nullopt};
    std::string list;
    Bytes data(FILE_BYTES);
    for (int i = 0; i < FILES; ++i) {
      base::random_bytes(data);  // incompressible, as the disk holds it
      fs::path path = dir / ("file" + std::to_string(i) + ".bin");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                  static_cast<std::streamsize>(data.size()));
      paths.push_back(path.string());
      list += "file://" + path.string() + "\r\n";
    }
    source = std::make_shared<ListedFiles>(std::move(list));
  }

  Result<ClipboardPreview> preview() {
    return rt.block_on(clipboard_preview("main", core, drafts, source, peer.to_text()));
  }
};

Setup& setup() {
  static Setup one;
  return one;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run {
  double seconds = 0;
  bool ok = false;
};

Run run_process(const std::vector<std::string>& args, bool quiet_stdout = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet_stdout) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  return {since(start), WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Page faults of this process so far: a paste's new memory shows as about one per 4 KiB.
long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> seconds) {
  std::ranges::sort(seconds);
  return {seconds.front() * 1e3, seconds[seconds.size() / 2] * 1e3, seconds.back() * 1e3};
}

void BM_PreviewFiles(benchmark::State& state) {
  Setup& s = setup();
  std::vector<std::string> cat{"cat"};
  cat.insert(cat.end(), s.paths.begin(), s.paths.end());
  std::vector<double> ours;
  std::vector<double> reference;
  std::vector<double> spawn_only;
  long faults = 0;
  for (auto _ : state) {
    Run read = run_process(cat, true);
    if (!read.ok) return state.SkipWithError("cat failed");
    reference.push_back(read.seconds);
    const long faults_before = minor_faults();
    auto start = std::chrono::steady_clock::now();
    auto shown = s.preview();
    ours.push_back(since(start));
    if (ours.size() > 1) faults += minor_faults() - faults_before;
    if (!shown || shown->files.size() != FILES) return state.SkipWithError("the preview failed");
    s.drafts->remove("main");
    // What cat costs before it reads a byte: starting the process and loading it.
    spawn_only.push_back(run_process({"cat", "/dev/null"}, true).seconds);
  }
  const double first = ours.front() * 1e3;
  const Spread mine = spread(ours);
  const Spread cats = spread(reference);
  state.counters["ms_min"] = mine.min;
  state.counters["ms"] = mine.median;
  state.counters["ms_max"] = mine.max;
  // The first preview fills pages the process never had; the later ones mostly reuse the freed
  // draft's pages, as a paste after an earlier one does.
  state.counters["first_ms"] = first;
  state.counters["faults_later"] = double(faults) / double(ours.size() - 1);
  state.counters["cat_ms_min"] = cats.min;
  state.counters["cat_ms"] = cats.median;
  state.counters["cat_ms_max"] = cats.max;
  state.counters["cat_start_ms"] = spread(spawn_only).median;
  state.counters["vs_cat"] = mine.median / cats.median;
}
BENCHMARK(BM_PreviewFiles)->Unit(benchmark::kMillisecond)->Iterations(15);

// The process's resident and peak resident kilobytes.
std::map<std::string, long> memory() {
  std::ifstream status("/proc/self/status");
  std::map<std::string, long> found;
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"VmRSS:", "VmHWM:"}) {
      if (line.starts_with(key)) found[key] = std::stol(line.substr(std::strlen(key)));
    }
  }
  return found;
}

// In a fresh process, so that no memory freed by an earlier round is there to be reused: the
// preview and the send of the 128 MiB draft, and what they added to the peak over the bytes.
int draft_memory_once(const char* out) {
  Setup s;
  std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
  const long before = memory()["VmRSS:"];
  auto shown = s.preview();
  if (!shown) return 1;
  MessageSender none = [](model::Core&, const model::EndpointId&, const std::string&) { return Status{}; };
  auto sent = s.rt.block_on(clipboard_decide("main", s.core, s.drafts, none, s.peer.to_text(), shown->token, true));
  if (!sent) return 1;
  const long peak = memory()["VmHWM:"];
  std::ofstream(out) << double(peak - before) * 1024 / (double(FILES) * FILE_BYTES);
  s.core->closing.cancel();
  return 0;
}

void BM_DraftMemory(benchmark::State& state) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const fs::path out = setup().dir / "memory";
  double worst = 0;
  for (auto _ : state) {
    if (!run_process({self, "--draft-memory-once", out.string()}).ok) return state.SkipWithError("the draft failed");
    double ratio = 0;
    std::ifstream(out) >> ratio;
    worst = std::max(worst, ratio);
  }
  state.counters["peak_vs_bytes"] = worst;
}
BENCHMARK(BM_DraftMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

const fs::path& photo_png() {
  static const fs::path path = [] {
    fs::path p = setup().dir / "photo.png";
    // A gradient with a little noise: compresses like a photo rather than like a flat colour.
    gallery::Image image{4000, 3000, 3, Bytes(std::size_t{4000} * 3000 * 3)};
    std::uint32_t seed = 7;
    for (std::uint32_t y = 0; y < 3000; ++y) {
      for (std::uint32_t x = 0; x < 4000; ++x) {
        std::uint8_t* px = image.pixels.data() + (std::size_t{y} * 4000 + x) * 3;
        seed = seed * 1664525u + 1013904223u;
        const unsigned noise = seed >> 29;
        px[0] = static_cast<std::uint8_t>((x * 255 / 4000 + noise) & 0xFF);
        px[1] = static_cast<std::uint8_t>((y * 255 / 3000 + noise) & 0xFF);
        px[2] = static_cast<std::uint8_t>(((x + y) * 127 / 7000 + 64 + noise) & 0xFF);
      }
    }
    Bytes png = testing::images::png(image);
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return p;
  }();
  return path;
}

bool paste_preview_once(const char* path) {
  std::ifstream in(path, std::ios::binary);
  Bytes data((std::istreambuf_iterator<char>(in)), {});
  auto text = make_paste_preview(data);
  benchmark::DoNotOptimize(text);
  return text.has_value();
}

void BM_PastePreview(benchmark::State& state) {
  const fs::path& path = photo_png();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  double ours = 1e9;
  double reference = 1e9;
  for (auto _ : state) {
    Run a = run_process({self, "--paste-preview-once", path.string()});
    Run b = run_process({"convert", path.string(), "-resize", "960x720", (setup().dir / "convert.png").string()});
    if (!a.ok || !b.ok) return state.SkipWithError(a.ok ? "convert failed (install imagemagick)" : "preview failed");
    ours = std::min(ours, a.seconds);
    reference = std::min(reference, b.seconds);
  }
  state.counters["ms"] = ours * 1e3;
  state.counters["convert_ms"] = reference * 1e3;
  state.counters["vs_convert"] = ours / reference;
}
BENCHMARK(BM_PastePreview)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace ostrel::sharing

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--draft-memory-once") == 0) return ostrel::sharing::draft_memory_once(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--paste-preview-once") == 0) {
    return ostrel::sharing::paste_preview_once(argv[2]) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
