// The program users start. "--agent" as the first argument, byte for byte, runs the command-line
// client right here; any other start becomes the tray application by exec of "ostrel-app" beside
// this file, with the same arguments and the same process.
//
// The split keeps the client fast: this executable links no GTK, WebKit or D-Bus, whose loading
// alone takes ten to a hundred times the whole exchange a script waits for.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agent/client.hpp"

namespace {

constexpr const char* APPLICATION = "ostrel-app";

int start_application(char** argv) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    const std::string application = (self.parent_path() / APPLICATION).string();
    ::execv(application.c_str(), argv);
    error.assign(errno, std::generic_category());
  }
  std::fprintf(stderr, "Ostrel couldn't start: %s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--agent") == 0) {
    return ostrel::agent::agent_main(std::vector<std::string>(argv + 2, argv + argc));
  }
  return start_application(argv);
}
