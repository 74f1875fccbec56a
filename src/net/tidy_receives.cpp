#include "net/tidy_receives.hpp"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.hpp"
#include "files/receive.hpp"
#include "files/staging.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {
namespace {

// A restored receive whose record says its item was being moved into place.
struct Placed {
  std::string id;
  model::Placing placing;
  files::Manifest manifest;
};

std::vector<Placed> placed_receives(model::Core& core) {
  std::vector<Placed> found;
  auto state = core.lock();
  for (const model::Job& job : state->jobs) {
    if (!job.active() || !job.record || !job.record->placing) continue;
    const auto* receive = std::get_if<model::ReceivePayload>(&job.record->payload);
    if (receive != nullptr) found.push_back(Placed{job.id(), *job.record->placing, receive->manifest});
  }
  return found;
}

enum class Where { Staged, Moved, Lost };

// Where the item is: still in its staging folder (it was complete and checked before its move was
// noted), at its target, or neither.
Where find_item(const model::Placing& placing) {
  if (base::stat_no_follow(placing.item)) return Where::Staged;
  if (base::stat_no_follow(placing.target)) return Where::Moved;
  return Where::Lost;
}

// Finishes a receive that was killed while it moved its item into place: as done with the path
// the item has, once it is there. One whose item is lost is left to receive again.
runtime::Task<void> finish_placing(CorePtr core, Placed placed) {
  auto look = [placing = placed.placing] { return find_item(placing); };
  auto where = co_await runtime::spawn_blocking(std::move(look));
  if (!where || *where == Where::Lost) co_return;
  std::filesystem::path path = placed.placing.target;
  if (*where == Where::Staged) {
    const bool several = files::several_items(placed.manifest);
    const std::filesystem::path root = several ? placed.placing.item : placed.placing.item.parent_path();
    auto moved = co_await files::place_received(files::real_receive_fs(), root, placed.manifest,
                                                placed.placing.target.parent_path(), several);
    if (!moved) co_return;
    path = std::move(*moved);
  }
  model::finish_job(*core, placed.id, model::Outcome::done(std::move(path)));
}

// Removes the staging folders of this installation that no active job owns.
runtime::Task<void> sweep_staging(CorePtr core) {
  std::filesystem::path downloads;
  std::set<std::string> owned;
  {
    auto state = core->lock();
    downloads = state->profile.downloads;
    for (const model::Job& job : state->jobs) {
      if (job.active()) owned.insert(job.id());
    }
  }
  const std::string installation = model::EndpointId{core->identity.public_key}.to_text();
  auto sweep = [downloads = std::move(downloads), owned = std::move(owned), installation] {
    files::remove_staging(downloads, [&](const files::StagingOwner& owner) {
      return owner.installation == installation && !owned.contains(owner.job);
    });
  };
  (void)co_await runtime::spawn_blocking(std::move(sweep));
}

}  // namespace

runtime::Task<void> tidy_receives(CorePtr core) {
  for (Placed& placed : placed_receives(*core)) co_await finish_placing(core, std::move(placed));
  co_await sweep_staging(std::move(core));
}

}  // namespace ostrel::net
