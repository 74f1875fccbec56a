#pragma once
// The two commands that are only a view of Core's state, for the main window: the snapshot the
// main page draws, and the entry list of an incoming folder offer. Main thread; each takes Core's
// main lock once, for a copy.

#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "files/manifest.hpp"
#include "model/core.hpp"

namespace ostrel::app {

// The snapshot object; OPEN_FRIENDS_LIST for any window but "main".
Result<json::Json> snapshot(std::string_view window, model::Core& core);

// [{"path", "bytes"}, ...] of the folder offer `id` that still waits for the user's answer;
// OPEN_FRIENDS_LIST for any window but "main", else the offer's own message.
Result<json::Json> offer_entries(std::string_view window, model::Core& core, std::string_view id);

// The entries as the pages read them: "bytes" is a file's size, or null for a folder.
json::Json entries_value(const std::vector<files::Entry>& entries);

}  // namespace ostrel::app
