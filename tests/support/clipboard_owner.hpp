#pragma once
// xclip owning the X clipboard for a test, as another program would: it answers the paste forms
// it is asked for until it is dropped, or, frozen, never answers.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/programs.hpp"

extern char** environ;

namespace ostrel::testing {

// xclip owning the clipboard with `file`'s bytes as `target`, until the owner is dropped.
class ClipboardOwner {
 public:
  ClipboardOwner(const std::string& target, const std::filesystem::path& file) {
    std::vector<std::string> args{"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "xclip", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~ClipboardOwner() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  bool started() const { return pid_ > 0; }
  // Stops the owner where it is: it keeps the clipboard and answers nothing.
  void freeze() const { ::kill(pid_, SIGSTOP); }

 private:
  pid_t pid_ = -1;
};

// Whether the clipboard offers `target`, as another program asks for it.
inline bool clipboard_offers(const std::string& target) {
  auto targets = run_program({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
  return targets.status == 0 && targets.output.find(target) != std::string::npos;
}

}  // namespace ostrel::testing
