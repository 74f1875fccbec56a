/*
 * Exposes the parser from the drop header publicly, handing its result through unchanged.
 */
#include "desktop/uri_list.hpp"

#include "desktop/drops.hpp"

namespace ostrel::desktop {

std::vector<std::filesystem::path> local_paths_of_uri_list(std::string_view uri_list) {
  return detail::paths_of_uri_list(uri_list);
}

}  // namespace ostrel::desktop
