/*
 * Looks up one environment variable and returns an owned copy of it or the fallback.
 */
#include "base/settings.hpp"

#include <cstdlib>

namespace ostrel::base {

std::string setting(std::string_view env_name, std::string_view fallback) {
  const std::string name(env_name);
  if (const char* value = std::getenv(name.c_str())) return value;
  return std::string(fallback);
}

}  // namespace ostrel::base
