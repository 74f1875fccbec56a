#pragma once
// What either side of the transfer road does alike, in the benchmark or in the receiver's
// program: the friendship it starts with, and what it says of a job when a case fails.

#include <string>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "support/two_installations.hpp"

namespace ostrel::bench {

// Names `side` and makes `other` its friend, saved, so that a restarted side still knows it.
Status befriend(testing::Installation& side, const std::string& name, const model::EndpointId& other,
                const std::string& other_name);

// What `side` says of its job `id`: its phase, whether it is paused, its error.
std::string describe_job(testing::Installation& side, const std::string& id);

}  // namespace ostrel::bench
