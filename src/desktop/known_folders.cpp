/*
 * Resolves the user's folders from the environment, with fixed places below the home folder as
 * fallback. The base folders share xdg_or_home, and downloads_dir looks in user-dirs.dirs under
 * config_home before it falls back. Nothing is cached or created, so each call reads the
 * environment again and a returned folder may not exist.
 */
#include "desktop/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> xdg_or_home(const char* variable, const char* below_home) {
  if (auto value = absolute_variable(variable)) return *value;
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / below_home;
}

// The value of `key` in a user-dirs.dirs file: a double-quoted "$HOME/..." or absolute path.
// Anything else (a relative value, a broken line) counts as absent.
std::optional<fs::path> user_dir(const fs::path& file, std::string_view key) {
  // A file that cannot be opened yields no lines, so the key counts as absent.
  std::ifstream in(file);
  std::string line;
  std::optional<fs::path> found;
  while (std::getline(in, line)) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::string_view rest = std::string_view(line).substr(start);
    // The check for a non-blank rest also keeps the substr two lines below from starting at npos,
    // which would throw.
    if (!rest.starts_with(key) || rest.substr(key.size()).find_first_not_of(" \t") == std::string_view::npos) continue;
    rest = rest.substr(key.size());
    rest = rest.substr(rest.find_first_not_of(" \t"));
    // This also turns away longer names that begin with the key: after "XDG_DOWNLOAD_DIR",
    // "XDG_DOWNLOAD_DIR2=" leaves "2=".
    if (!rest.starts_with('=')) continue;
    rest = rest.substr(1);
    const std::size_t open = rest.find('"');
    const std::size_t close = open == std::string_view::npos ? open : rest.find('"', open + 1);
    if (close == std::string_view::npos) continue;
    const std::string_view value = rest.substr(open + 1, close - open - 1);
    if (value == "$HOME" || value.starts_with("$HOME/")) {
      auto home = home_dir();
      if (!home) continue;
      // "$HOME/" has 6 characters, so "$HOME/Files" gives "Files". The bare "$HOME" has 5, and the
      // minimum keeps substr within range and gives an empty rest.
      const std::string_view below = value.substr(std::min<std::size_t>(value.size(), 6));
      found = below.empty() ? *home : *home / below;
    } else if (value.starts_with('/')) {
      found = fs::path(value);
    }
  }
  return found;  // the last valid line wins, as in the file's own readers
}

}  // namespace

Result<fs::path> home_dir() {
  if (auto home = absolute_variable("HOME")) return *home;
  return fail(std::string(UNKNOWN_FOLDER));
}

Result<fs::path> data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }

Result<fs::path> config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> downloads_dir() {
  if (auto config = config_home()) {
    if (auto dir = user_dir(*config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR")) return *dir;
  }
  auto home = home_dir();
  if (!home) return fail(home.error());
  return *home / "Downloads";
}

}  // namespace ostrel::desktop
