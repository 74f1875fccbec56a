#pragma once
// The task of one outgoing job: waits for the friend's live link, runs sending attempts, tries
// again after an interrupted or postponed one, and records the outcome. Closing the application
// stops it without recording anything, so the transfer resumes from its record at the next start.

#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "files/manifest.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/task.hpp"

namespace ostrel::net::reliable {

inline constexpr std::chrono::milliseconds DELIVERY_PAUSE{500};
inline constexpr std::chrono::milliseconds CLOSE_GRACE{600};

runtime::Task<void> run_outgoing_transfer(std::shared_ptr<model::Core> core, std::string id);

// Gives Done, Declined or Cancelled, or the failure that ends the job.
runtime::Task<Result<model::Phase>> deliver_outgoing(std::shared_ptr<model::Core> core, std::string id,
                                                     model::EndpointId peer, files::Prepared prepared);

}  // namespace ostrel::net::reliable
