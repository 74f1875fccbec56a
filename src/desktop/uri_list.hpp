#pragma once
// Lists of file URIs as the desktop hands them over (drags, the clipboard). Pure; any thread.

#include <filesystem>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

// One path per URI of a "text/uri-list" (lines ending in "\n" or "\r\n"; blank lines and "#"
// comments passed over), in order. Only a local file counts: a "file" URI with no host or
// "localhost", decoded by GLib; any other URI, or one that does not decode or holds NUL, gives
// an empty path, which is not absolute.
std::vector<std::filesystem::path> local_paths_of_uri_list(std::string_view uri_list);

}  // namespace ostrel::desktop
