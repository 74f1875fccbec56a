#pragma once
// Edits of the friends list. Every edit changes a copy of the profile under the main lock, writes
// it as "friends.json" and only then swaps it in, so a failed write leaves memory and file as
// they were. Change is reported and the greeting loop woken after the lock is released.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "model/profile.hpp"

namespace ostrel::model {

class Core;
struct CoreState;

inline constexpr std::string_view SAVE_MESSAGE = "Couldn't save changes on this computer.";

// Writes `copy` as "friends.json" and moves it into `state.profile`; the caller holds the main
// lock. On failure ("Couldn't save changes on this computer.", the cause attached) memory keeps
// the old profile.
Status save_profile(const Core& core, CoreState& state, Profile copy);

// The profile edit: `change` checks and changes a copy under the main lock; a refusal is returned
// and nothing is written. Then save_profile, unlock, Change, wake `greet`.
Status edit_profile(Core& core, const std::function<Status(Profile&)>& change);

Status set_name(Core& core, std::string_view name);
// The folder must have a UTF-8 path, since friends.json can hold no other.
Status set_downloads(Core& core, const std::filesystem::path& folder);
Status accept_request(Core& core, const EndpointId& id);
// Drops the person from the conversations, then from the contacts, closes their link with "bye"
// and ends their active transfers.
Status remove_friend(Core& core, const EndpointId& id);

}  // namespace ostrel::model
