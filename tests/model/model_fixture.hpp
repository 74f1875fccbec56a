#pragma once
// Shared pieces of the model tests: a Core loaded from a sandbox with a recording event sink,
// fixed endpoint ids and small file helpers.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ed25519.hpp"
#include "model/core.hpp"
#include "model/friends.hpp"
#include "support/run_task.hpp"
#include "support/sandbox.hpp"

namespace ostrel::model::testing {

// Every event Core reported, in order.
class Recorder {
 public:
  EventSink sink() {
    return [this](CoreEvent event) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    };
  }
  std::vector<CoreEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  template <class T>
  std::size_t count() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<CoreEvent> events_;
};

// The key pair whose seed is 32 times `byte`.
inline crypto::KeyPair seeded_pair(std::uint8_t byte) {
  Bytes seed(32, byte);
  return *crypto::key_pair_from_seed(seed);
}
inline EndpointId seeded_id(std::uint8_t byte) { return EndpointId{seeded_pair(byte).public_key}; }

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}
inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}
inline std::string fixture(std::string_view name) {
  return read_text(std::filesystem::path(OSTREL_SOURCE_DIR) / "tests/model/fixtures" / name);
}

// While alive, no file of more than `bytes` bytes can be written (RLIMIT_FSIZE): the way these
// tests make a write fail, since they may run as root, whom permissions do not stop.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    struct rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// One installation: a data directory and a Downloads folder in a sandbox.
class Installation {
 public:
  Installation() {
    std::filesystem::create_directories(downloads());
  }
  std::filesystem::path data() const { return sandbox_ / "data"; }
  std::filesystem::path downloads() const { return sandbox_ / "Downloads"; }
  const ostrel::testing::Sandbox& sandbox() const { return sandbox_; }

  Result<std::shared_ptr<Core>> load() { return load_core(data(), downloads(), recorder.sink()); }
  // Loads and names the installation (so it can invite and be invited).
  std::shared_ptr<Core> named(std::string_view name) {
    auto core = load();
    EXPECT_TRUE(core.has_value());
    EXPECT_TRUE(ostrel::testing::run_task(set_name(**core, std::string(name))).has_value());
    return *core;
  }

  Recorder recorder;

 private:
  ostrel::testing::Sandbox sandbox_;
};

}  // namespace ostrel::model::testing
