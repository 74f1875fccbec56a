#pragma once
// Running the system's tools by argument vector for the tests (ip, nft, openssl, unzip, python).
// The program is found on PATH; no shell is involved.

#include <string>
#include <vector>

#include "base/error.hpp"

namespace ostrel::testing {

struct ProgramRun {
  int status = -1;     // the exit status; -1 when the program could not run or was killed
  std::string output;  // standard output and standard error together
};

// Runs `argv` and collects what it prints. Safe to call while other threads run.
ProgramRun run_program(const std::vector<std::string>& argv);

// The same, failing (with what the program printed) unless it exits 0.
Status run_checked(const std::vector<std::string>& argv);

}  // namespace ostrel::testing
