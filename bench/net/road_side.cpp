/*
 * Edits the profile through a task that befriend runs, and builds a job's one-line description
 * from the core's locked state.
 */
#include "road_side.hpp"

#include "model/friends.hpp"
#include "model/jobs.hpp"
#include "support/run_task.hpp"

namespace ostrel::bench {

Status befriend(testing::Installation& side, const std::string& name, const model::EndpointId& other,
                const std::string& other_name) {
  return testing::run_task(model::edit_profile(*side.core, [&](model::Profile& profile) {
    profile.name = name;
    // Assignment replaces an entry already held for this id, so a repeated call leaves one
    // contact.
    profile.contacts[other] = model::Contact{other_name, model::ContactStatus::Friend, std::nullopt};
    return Status{};
  }));
}

std::string describe_job(testing::Installation& side, const std::string& id) {
  // Held until the return, since job is looked up in this state and read while the text is built.
  auto state = side.core->lock();
  const model::Job* job = model::find_job(*state, id);
  if (job == nullptr) return side.label + ": no job";
  return side.label + ": " + std::string(model::phase_name(job->phase())) + (job->view.paused ? " (paused)" : "") +
         (job->view.error ? ", " + *job->view.error : "");
}

}  // namespace ostrel::bench
