#include "net/tidy_receives.hpp"

#include <set>
#include <string>

#include "files/staging.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

runtime::Task<void> tidy_receives(CorePtr core) {
  std::filesystem::path downloads;
  std::set<std::string> owned;
  {
    auto state = core->lock();
    downloads = state->profile.downloads;
    for (const model::Job& job : state->jobs) {
      if (model::is_active(job.phase())) owned.insert(job.id());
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

}  // namespace ostrel::net
