/*
 * Sends the process down one of two paths by its first argument: the agent client, given only what
 * follows the flag, or the tray application, given the full argument list.
 */
#include "shell/entry.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "agent/client.hpp"
#include "base/https.hpp"
#include "desktop/signals.hpp"
#include "shell/run.hpp"

namespace ostrel::shell {

bool is_agent_start(int argc, const char* const* argv) {
  // The count is tested first, so argv[1] is read only when it exists.
  return argc >= 2 && std::strcmp(argv[1], "--agent") == 0;
}

int program_main(int argc, char** argv, const desktop::AssetTable& assets) {
  desktop::ignore_broken_pipes();
  if (is_agent_start(argc, argv)) return agent::agent_main(std::vector<std::string>(argv + 2, argv + argc));
  // Before any thread exists: the HTTPS library's set-up is not thread-safe.
  base::https_global_init();
  return run(std::vector<std::string>(argv, argv + argc), assets);
}

}  // namespace ostrel::shell
