#pragma once
// Bodies of commands whose own modules are not built yet. Each checks its window as the finished
// body will, then answers what the pages can live with: the social state with the built-in group
// only, no shared folders, an update check that never claims to be current, and for everything
// else NOT_BUILT.

#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/core.hpp"

namespace ostrel::app {

inline constexpr std::string_view NOT_BUILT = "Ostrel can\u2019t do this yet.";
inline constexpr std::string_view UPDATE_UNREACHABLE = "Couldn\u2019t reach Ostrel. Try again later.";

// {"groups": [the built-in group with every friend], "muted", "unread": {}, "reactions": {},
// "batches": [...]}; main window only.
Result<json::Json> social_state(std::string_view window, model::Core& core);

// []; main window only (MANAGE_FOLDERS).
Result<json::Json> shared_folders(std::string_view window);

// UPDATE_UNREACHABLE; main window only.
Result<json::Json> check_update(std::string_view window);

// NOT_BUILT once `window_check` passed, else its message.
Result<json::Json> not_built(const Status& window_check);

}  // namespace ostrel::app
