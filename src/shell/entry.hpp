#pragma once
// The process entry: the "--agent" client or the tray application.

#include "desktop/assets.hpp"

namespace ostrel::shell {

// True when the first argument after the program path is exactly "--agent", byte for byte.
bool is_agent_start(int argc, const char* const* argv);

// The program: the agent client's exit code, or the tray application, which ends the process
// itself. `assets` are the embedded pages.
int program_main(int argc, char** argv, const desktop::AssetTable& assets);

}  // namespace ostrel::shell
