#pragma once
// What the clipboard tests share: a Core in a sandbox with friends, on a manual clock and a
// single-threaded runtime, a fake clipboard, and the paste commands run to their end.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "model/core.hpp"
#include "model/profile.hpp"
#include "model/services.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "sharing/clipboard_preview.hpp"
#include "sharing/clipboard_read.hpp"
#include "sharing/drafts.hpp"
#include "support/sandbox.hpp"

namespace ostrel::sharing::testing {

inline model::EndpointId friend_id(std::uint8_t seed) {
  return model::EndpointId{crypto::key_pair_from_seed(Bytes(32, seed))->public_key};
}

// A clipboard whose forms a test sets; a form left unset is absent, and with `silent` no request
// is ever answered (it waits on the clock for a day). Counts the requests made.
class FakeClipboard final : public ClipboardSource {
 public:
  explicit FakeClipboard(runtime::Clock& clock) : clock_(clock) {}
  std::map<ClipboardFormat, Bytes> forms;
  bool silent = false;
  int requests = 0;

  void set_text(std::string_view text) { forms[ClipboardFormat::Text] = to_bytes(text); }
  void set_uris(std::string_view list) { forms[ClipboardFormat::UriList] = to_bytes(list); }

  runtime::Task<std::optional<Bytes>> read(ClipboardFormat format) override {
    ++requests;
    if (silent) co_await runtime::sleep(clock_, std::chrono::hours(24));
    auto found = forms.find(format);
    if (found == forms.end()) co_return std::nullopt;
    co_return found->second;
  }

 private:
  runtime::Clock& clock_;
};

// The URI of a local path.
inline std::string file_uri(const std::filesystem::path& path) { return "file://" + path.string(); }

// Core with friends of seeds 1 to 8 and a contact whose request is pending (seed 40), on a
// manual clock.
class ClipboardTest : public ::testing::Test {
 protected:
  ClipboardTest() {
    model::CoreState state;
    for (std::uint8_t seed = 1; seed <= 8; ++seed) {
      state.profile.contacts[friend_id(seed)] = model::Contact{"F", model::ContactStatus::Friend, std::nullopt};
    }
    state.profile.contacts[friend_id(40)] = model::Contact{"P", model::ContactStatus::Incoming, std::nullopt};
    state.clock = &clock;
    std::filesystem::create_directories(data / model::TRANSFERS_DIR);
    core = std::make_shared<model::Core>(data, crypto::generate_key_pair(), std::nullopt, [](model::CoreEvent) {},
                                         std::move(state), *model::load_empty_conversations(data, {}), nullptr);
  }

  // Runs `task` until it ends, running the blocking pool's jobs as they come back; the clock
  // moves only when the test advances it.
  template <class T>
  runtime::ResultOf<T> finish(runtime::Task<T> task) {
    auto handle = runtime::spawn(rt.executor(), std::move(task));
    drain(handle);
    return rt.block_on(handle.join());
  }
  template <class T>
  void drain(runtime::JoinHandle<T>& handle) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!handle.is_finished() && std::chrono::steady_clock::now() < limit) {
      rt.run_until_idle();
      if (!handle.is_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Result<ClipboardPreview> paste(std::string window, std::string peer) {
    return finish(clipboard_preview(std::move(window), core, drafts, source, std::move(peer)));
  }
  Result<ClipboardPreview> paste_for(std::uint8_t seed) { return paste("main", friend_id(seed).to_text()); }
  static std::string chat(std::uint8_t seed) { return "chat-" + friend_id(seed).to_text(); }

  // A sparse file of `size` bytes, read as zeros.
  std::filesystem::path sized_file(const std::string& name, std::uint64_t size) {
    std::filesystem::path path = files_dir / name;
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path.string()); }
    std::filesystem::resize_file(path, size);
    return path;
  }

  ostrel::testing::Sandbox sandbox;
  std::filesystem::path data = sandbox / "data";
  std::filesystem::path files_dir = sandbox / "files";
  runtime::Runtime rt = runtime::Runtime::single_threaded();
  runtime::ManualClock clock{&rt};
  std::shared_ptr<model::Core> core;
  std::shared_ptr<Drafts> drafts = std::make_shared<Drafts>();
  std::shared_ptr<FakeClipboard> source = std::make_shared<FakeClipboard>(clock);
};

}  // namespace ostrel::sharing::testing
