#pragma once
// A recording stand-in for the running application: windows are labels with a focus flag,
// posted closures wait in a queue until the test runs them, and every page event and attention
// request is written down in the order made.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app_handle.hpp"

namespace ostrel::testing {

class FakeApp final : public desktop::AppHandle {
 public:
  // What the application was asked to do, in order: "emit all <name> <payload>",
  // "emit <label> <name> <payload>", "attention <label>", "draw attention <label> <text>",
  // "show <label>", "close <label>" (of an open window, which is then forgotten).
  std::vector<std::string> calls;
  // Labels of open windows, and whether each has the focus.
  std::map<std::string, bool, std::less<>> windows;
  bool focus_query_fails = false;
  bool emit_throws = false;

  void post(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  desktop::ManagedState& state() override { return state_; }

  Status emit_all(std::string_view name, const json::Json& payload) override {
    if (emit_throws) throw std::runtime_error("cannot serialise");
    calls.push_back("emit all " + std::string(name) + " " + payload.dump());
    return {};
  }
  Status emit_to(std::string_view label, std::string_view name, const json::Json& payload) override {
    if (emit_throws) throw std::runtime_error("cannot serialise");
    calls.push_back("emit " + std::string(label) + " " + std::string(name) + " " + payload.dump());
    return {};
  }
  bool has_window(std::string_view label) override { return windows.contains(label); }
  Result<bool> has_focus(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end() || focus_query_fails) return fail("There is no such window.");
    return it->second;
  }
  Status request_attention(std::string_view label) override {
    if (!windows.contains(label)) return fail("There is no such window.");
    calls.push_back("attention " + std::string(label));
    return {};
  }
  Status show_attention(std::string_view label, std::string text) override {
    if (!windows.contains(label)) return fail("There is no such window.");
    calls.push_back("draw attention " + std::string(label) + " " + text);
    return {};
  }
  void show_window(std::string_view label) override {
    if (windows.contains(label)) calls.push_back("show " + std::string(label));
  }
  void close_window(std::string_view label) override {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    windows.erase(it);
    calls.push_back("close " + std::string(label));
  }

  // Closures posted and not run yet.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return posted_.size();
  }
  // Runs the posted closures in order, those they post included, as the main loop would.
  void run_posted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }
  // Drops the closures not run yet, as the application does when it goes: they hold the
  // handle, so a test that leaves some must drop them to let it go.
  void drop_posted() {
    std::lock_guard lock(mutex_);
    posted_.clear();
  }
  // Runs the posted closures and gives what they did, forgetting it.
  std::vector<std::string> take_calls() {
    run_posted();
    return std::exchange(calls, {});
  }

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
  desktop::ManagedState state_;
};

}  // namespace ostrel::testing
