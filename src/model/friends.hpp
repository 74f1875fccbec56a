#pragma once
// Edits of the friends list. Every edit changes a copy of the profile under the main lock, writes
// it as "friends.json" with the lock released (through Core's writer, so no caller waits on the
// disk while holding it) and only then swaps it in, so a failed write leaves memory and file as
// they were. Change is reported and the greeting loop woken after the lock is released. The
// edits are tasks; `core` and what they are given must outlive them.

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "model/profile.hpp"
#include "runtime/task.hpp"

namespace ostrel::model {

class Core;
struct CoreState;

inline constexpr std::string_view SAVE_MESSAGE = "Couldn't save changes on this computer.";

// Writes `copy` as "friends.json" and moves it into `state.profile`; the caller holds the main
// lock, under which this writes the file itself (the hello exchange, which decides and saves in
// one step). On failure ("Couldn't save changes on this computer.", the cause attached) memory
// keeps the old profile.
Status save_profile(const Core& core, CoreState& state, Profile copy);

using ProfileChange = std::function<Status(Profile&)>;

// The profile edit: `change` checks and changes a copy under the main lock; a refusal is returned
// and nothing is written. The copy is written with the lock released and swapped in once it is on
// disk; `then` (optional) runs under the same hold of the lock as the swap. A profile that
// changed meanwhile (a hello that saved a friend's new name) gets the edit made again on it and
// written again. Then unlock, Change, wake `greet`.
runtime::Task<Status> edit_profile(Core& core, const ProfileChange& change,
                                   const std::function<void(CoreState&)>& then = {});

runtime::Task<Status> set_name(Core& core, std::string name);
// The folder must have a UTF-8 path, since friends.json can hold no other.
runtime::Task<Status> set_downloads(Core& core, std::filesystem::path folder);
runtime::Task<Status> accept_request(Core& core, EndpointId id);
// Drops the person from the conversations, then from the contacts, closes their link with "bye"
// and ends their active transfers.
runtime::Task<Status> remove_friend(Core& core, EndpointId id);

}  // namespace ostrel::model
