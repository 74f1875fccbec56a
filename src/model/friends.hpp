#pragma once
// Edits of the friends list. Every edit changes a copy of the profile under the main lock, writes
// it as "friends.json" with the lock released (through Core's writer, so no caller waits on the
// disk while holding it) and only then swaps it in, so a failed write leaves memory and file as
// they were. Change is reported and the greeting loop woken after the lock is released. The
// edits are tasks; `core` and what they are given must outlive them. The hello exchange decides
// and saves through the same step (update_profile).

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

// One decide-and-save step on the friends list. `decide` looks at the state under the main lock
// and changes `copy`, a copy of the profile; it answers whether the copy is to be saved, or a
// refusal. A copy to be saved is written with the lock released and swapped in once it is on
// disk, and `commit` runs under the hold of the lock that swaps it; a profile that changed
// meanwhile gets the decision made again on it. When nothing is to be saved, `commit` runs under
// the hold that decided. A refusal or a failed write ("Couldn't save changes on this computer.",
// the cause attached) returns with memory unchanged and `commit` not run. Reports nothing itself.
using ProfileDecision = std::function<Result<bool>(const CoreState& state, Profile& copy)>;
using ProfileCommit = std::function<void(CoreState& state)>;
runtime::Task<Status> update_profile(Core& core, const ProfileDecision& decide, const ProfileCommit& commit);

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
