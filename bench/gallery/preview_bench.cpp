// make_preview_jpeg on a 24-megapixel photo-like JPEG and PNG (6000 x 4000), from reading the
// file to the preview text. Reference: `convert FILE -resize 460x460 OUT.jpg` of the same file
// in the same run. Time and peak memory are both measured on a fresh process each (this
// program re-run with --preview-once, and convert), from wait4's resource usage; the counters
// give the ratios ours / convert. The benchmark's own time is the in-process preview.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "gallery/fixtures.hpp"
#include "gallery/loading.hpp"
#include "gallery/preview.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace img = ostrel::testing::images;
using ostrel::gallery::ImageKind;

// A gradient with a little noise: compresses like a photo rather than like a flat colour.
img::Image photo(std::uint32_t width, std::uint32_t height) {
  img::Image image{width, height, 3, ostrel::Bytes(std::size_t{width} * height * 3)};
  std::uint32_t state = 7;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = image.pixels.data() + (std::size_t{y} * width + x) * 3;
      state = state * 1664525u + 1013904223u;
      unsigned noise = state >> 29;
      p[0] = static_cast<std::uint8_t>((x * 255 / width + noise) & 0xFF);
      p[1] = static_cast<std::uint8_t>((y * 255 / height + noise) & 0xFF);
      p[2] = static_cast<std::uint8_t>(((x + y) * 127 / (width + height) + 64 + noise) & 0xFF);
    }
  }
  return image;
}

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("ostrel-bench-gallery-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const fs::path& fixture(ImageKind kind) {
  static const fs::path jpeg = folder() / "photo.jpg";
  static const fs::path png = folder() / "photo.png";
  static bool written = [] {
    img::Image image = photo(6000, 4000);
    auto write = [](const fs::path& path, const ostrel::Bytes& bytes) {
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    write(jpeg, img::jpeg(image, 90));
    write(png, img::png(image));
    return true;
  }();
  (void)written;
  return kind == ImageKind::Jpeg ? jpeg : png;
}

bool preview(const fs::path& path) {
  ostrel::base::FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto decoder = ostrel::gallery::load_preview_image(std::move(file), path);
  if (!decoder) return false;
  auto text = ostrel::gallery::make_preview_jpeg(std::move(*decoder));
  benchmark::DoNotOptimize(text);
  return text.has_value();
}

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs a program to its end: wall time and its peak resident memory.
Run run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

void BM_MakePreview(benchmark::State& state, ImageKind kind) {
  const fs::path& path = fixture(kind);
  for (auto _ : state) {
    if (!preview(path)) {
      state.SkipWithError("make_preview_jpeg failed");
      return;
    }
  }
  // The same file through a fresh process of each, three times, best of three.
  Run ours{1e9, 1e9, true};
  Run reference{1e9, 1e9, true};
  for (int i = 0; i < 3; ++i) {
    Run a = run_process({self(), "--preview-once", path.string()});
    Run b = run_process({"/usr/bin/convert", path.string(), "-resize", "460x460", (folder() / "convert.jpg").string()});
    if (!a.ok || !b.ok) {
      state.SkipWithError(a.ok ? "convert failed (install imagemagick)" : "preview process failed");
      return;
    }
    ours = {std::min(ours.seconds, a.seconds), std::min(ours.peak_mib, a.peak_mib), true};
    reference = {std::min(reference.seconds, b.seconds), std::min(reference.peak_mib, b.peak_mib), true};
  }
  state.counters["s"] = ours.seconds;
  state.counters["convert_s"] = reference.seconds;
  state.counters["time_vs_convert"] = ours.seconds / reference.seconds;
  state.counters["peak_MiB"] = ours.peak_mib;
  state.counters["convert_peak_MiB"] = reference.peak_mib;
  state.counters["memory_vs_convert"] = ours.peak_mib / reference.peak_mib;
}

BENCHMARK_CAPTURE(BM_MakePreview, jpeg_24mp, ImageKind::Jpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_MakePreview, png_24mp, ImageKind::Png)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--preview-once") == 0) return preview(argv[2]) ? 0 : 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(folder(), ignored);
  return 0;
}
