#pragma once
// Sending chosen files to a friend or to every member of a group: the one road of a pick, a drop
// on the main window and a drop on a floating window.
//
// A group send checks the whole group first (the active transfers plus the members within the
// limit, every member a friend) under Core's main lock, then queues one transfer per member, one
// after another in ascending id order, and records them as one batch of the conversation
// history. Every transfer started here offers itself for SEND_OFFER_HOURS.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::sharing {

inline constexpr std::uint16_t SEND_OFFER_HOURS = 12;
inline constexpr std::string_view GROUP_PREFIX = "g-";
inline constexpr std::string_view EMPTY_GROUP = "Add friends to this group first.";
inline constexpr std::string_view TOO_MANY_ACTIVE = "You can have 16 transfers active at once.";

// Whether `target` names a group ("g-" and anything, the built-in group included) rather than a
// friend's endpoint id.
bool is_group_target(std::string_view target);

// Starts the transfers and gives the id of the friend's transfer, or for a group that of the
// member with the smallest endpoint id. A group send that fails part-way says how many transfers
// it started ("Sent to 2 friends. " and the failure's message); those go on, and no batch is
// recorded.
runtime::Task<Result<std::string>> send_to_targets(std::shared_ptr<model::Core> core, std::string target,
                                                   std::vector<std::filesystem::path> paths, std::string note);

}  // namespace ostrel::sharing
