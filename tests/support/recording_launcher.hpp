#pragma once
// A stand-in for the desktop's launcher: every request is written down as "open <path>" or
// "show <path>", in order, and either kind can be made to fail.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gallery/launch.hpp"

namespace ostrel::testing {

class RecordingLauncher final : public gallery::Launcher {
 public:
  std::vector<std::string> calls;
  bool open_fails = false;
  bool show_fails = false;
  // Called at each opening, before it answers.
  std::function<void()> on_open;

  // The desktop's own texts, as the callers pass them on.
  static constexpr const char* OPEN_ERROR = "Failed to execute child process \"viewer\" (No such file or directory)";
  static constexpr const char* SHOW_ERROR = "The name org.freedesktop.FileManager1 was not provided by any .service files";

  Status open(const std::filesystem::path& path) override {
    calls.push_back("open " + path.string());
    if (on_open) on_open();
    if (open_fails) return fail(OPEN_ERROR);
    return {};
  }
  Status show_item(const std::filesystem::path& path) override {
    calls.push_back("show " + path.string());
    if (show_fails) return fail(SHOW_ERROR);
    return {};
  }
};

}  // namespace ostrel::testing
