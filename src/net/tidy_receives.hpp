#pragma once
// What a receiver that was killed leaves in the download folder, tidied at start before the
// endpoint takes any offer. A restored receive whose record says it was moving its item into
// place finishes as done with the item's path (moving it first when it is still staged), so the
// sender's next offer is answered as delivered instead of being received again; then the staging
// folders of this installation's receives that no job owns any more are removed.

#include "net/peer_endpoint.hpp"
#include "runtime/task.hpp"

namespace ostrel::net {

// Runs the tidying on the blocking pool; never fails (what can't be removed stays).
runtime::Task<void> tidy_receives(CorePtr core);

}  // namespace ostrel::net
