/*
 * Starts programs through posix_spawnp and collects them with wait4. A pid from spawn has to be
 * waited for once, by exited_well or by the caller, or the child stays a zombie; run does both
 * steps. A failed start travels on as -1, which exited_well counts as a bad exit.
 */
#include "child_programs.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

extern char** environ;

namespace ostrel::bench {

pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log, Wiring wiring) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order added, so descriptor 2 already leads to the log when 1 is copied
  // from it.
  posix_spawn_file_actions_adddup2(&actions, wiring.out >= 0 ? wiring.out : 2, 1);
  if (wiring.in >= 0) posix_spawn_file_actions_adddup2(&actions, wiring.in, 0);
  if (wiring.channel >= 0) posix_spawn_file_actions_adddup2(&actions, wiring.channel, 3);
  // The originals go, except fd 3 once the channel took its place.
  for (int fd : {wiring.in, wiring.out, wiring.channel}) {
    if (fd > 2 && !(fd == 3 && wiring.channel >= 0)) posix_spawn_file_actions_addclose(&actions, fd);
  }
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return started == 0 ? pid : -1;
}

bool exited_well(pid_t pid, rusage* usage) {
  if (pid < 0) return false;
  int status = 0;
  rusage ignored{};
  // wait4 gives the resource use of this one child, not a total over several.
  wait4(pid, &status, 0, usage != nullptr ? usage : &ignored);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  return exited_well(spawn(argv, log));
}

std::string last_lines(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // A log of 1000 bytes gives its bytes from 600 on; one that cannot be opened gives an empty
  // string.
  return all.size() > 400 ? all.substr(all.size() - 400) : all;
}

}  // namespace ostrel::bench
