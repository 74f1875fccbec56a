/*
 * Runs a child program with both its output streams on one pipe, reads that to the end, then
 * collects the exit status. run_checked() turns any status but 0 into an error carrying the
 * output.
 */
#include "support/programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ostrel::testing {

namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv) {
  ProgramRun run;
  if (argv.empty()) return run;
  // Everything the child needs is made before it starts: posix_spawn allocates nothing between
  // its fork and its exec.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps these ends out of children that other threads start; a stray write end
  // would keep the read below from ending. The copies made as 1 and 2 stay open in the child.
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned == 0) {
    char buffer[4096];
    // Reading comes before waitpid: a child that filled the pipe would otherwise block and never
    // exit.
    for (;;) {
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    pid_t waited = 0;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child killed by a signal has no exit status, so -1 stays.
    if (waited == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  } else {
    run.output = Error::system(spawned, "posix_spawn").describe();
  }
  ::close(fds[0]);
  return run;
}

Status run_checked(const std::vector<std::string>& argv) {
  ProgramRun run = run_program(argv);
  if (run.status == 0) return {};
  return fail(Error(joined(argv) + " exited with " + std::to_string(run.status)).with_cause(run.output));
}

}  // namespace ostrel::testing
