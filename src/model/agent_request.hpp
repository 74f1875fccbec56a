#pragma once
// The idempotency key of a send made through the agent: the request id and a digest of the peer
// and the paths. Jobs, transfer records and history.json keep a copy.

#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel::model {

struct AgentRequest {
  std::string key;
  std::string fingerprint;
  bool operator==(const AgentRequest&) const = default;
};

// {"key": text, "fingerprint": text}.
json::Json agent_request_json(const AgentRequest& request);
Result<AgentRequest> read_agent_request(const json::Json& value);

}  // namespace ostrel::model
