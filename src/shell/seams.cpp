/*
 * Both functions do nothing, so start-up and the drain's end pass straight through them.
 */
#include "shell/seams.hpp"

#include "desktop/app.hpp"

namespace ostrel::shell {

void load_widgets(desktop::App&, const std::filesystem::path&) {}

void save_widgets(desktop::App&) {}

}  // namespace ostrel::shell
