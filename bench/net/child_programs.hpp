#pragma once
// Child programs of a benchmark: started with their output in a log, waited for with what they
// used.

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrel::bench {

// Where a child program's standard streams go. Any fd given is the caller's to close.
struct Wiring {
  int in = -1;       // its stdin, when given
  int out = -1;      // its stdout, when given; else the log
  int channel = -1;  // its fd 3, when given
};

// Starts `argv` (looked up in PATH when it has no slash) with stderr, and stdout unless the wiring
// gives one, appended to `log`. -1 when it could not start.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log, Wiring wiring = {});

// Waits for `pid`; true when it exited with 0. `usage`, when given, receives what it used.
bool exited_well(pid_t pid, rusage* usage = nullptr);

// Runs `argv` to its end; true when it exited with 0.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& log);

// The end of `log`, for a failure message.
std::string last_lines(const std::filesystem::path& log);

}  // namespace ostrel::bench
