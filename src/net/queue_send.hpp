#pragma once
// Turning a drop, a clipboard send or an agent send into a queued outgoing transfer: checked,
// its send list built on the blocking pool, its record saved before the job appears, and its
// delivery task started.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "model/agent_request.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

inline constexpr std::string_view REQUEST_ID_REUSED = "Request ID already used for a different transfer.";

struct SendRequest {
  model::EndpointId peer;
  std::vector<std::filesystem::path> paths;  // absolute, as picked
  std::string note;
  std::uint16_t hours = 12;
  std::optional<model::AgentRequest> agent;  // an agent send with a request id
};

// The drop paths: the note trimmed and its "\r\n" made "\n", then queue_send.
runtime::Task<Result<std::string>> send_dropped(std::shared_ptr<model::Core> core, SendRequest request);

// Queues the transfer and gives its id (the outgoing job's id), or the id of the transfer an
// earlier call with the same agent request queued.
runtime::Task<Result<std::string>> queue_send(std::shared_ptr<model::Core> core, SendRequest request);

// Go on (monostate), the id of an existing transfer for the same agent request, or a message.
// The caller holds the main lock.
using SendCheck = std::variant<std::monostate, std::string, Error>;
SendCheck check_send_request(const model::Core& core, const model::EndpointId& peer,
                             const std::optional<model::AgentRequest>& agent, const model::CoreState& state);

// Starts the delivery task of a job just queued; returns at once.
void start_delivery(const runtime::Executor& executor, std::shared_ptr<model::Core> core, std::string id);
// Starts the delivery of every job whose `deliver` flag is set (restored outgoing jobs), once.
void start_flagged_deliveries(const runtime::Executor& executor, std::shared_ptr<model::Core> core);
// Clears every `deliver` flag and gives the ids of the jobs that had it, in table order. The
// caller holds the main lock.
std::vector<std::string> take_flagged_job_ids(std::vector<model::Job>& jobs);

}  // namespace ostrel::net
