/*
 * Converts the idempotency key to and from a JSON object with two text members.
 */
#include "model/agent_request.hpp"

namespace ostrel::model {

json::Json agent_request_json(const AgentRequest& request) {
  json::Json value = json::Json::object();
  value["key"] = request.key;
  value["fingerprint"] = request.fingerprint;
  return value;
}

// Stops at the first failure and passes its error on; other members of the object are ignored, so
// an added one does not break reading.
Result<AgentRequest> read_agent_request(const json::Json& value) {
  if (!value.is_object()) return fail("agent: expected an object", ErrorKind::Invalid);
  auto key = json::get_string(value, "key");
  if (!key) return std::unexpected(key.error());
  auto fingerprint = json::get_string(value, "fingerprint");
  if (!fingerprint) return std::unexpected(fingerprint.error());
  return AgentRequest{std::move(*key), std::move(*fingerprint)};
}

}  // namespace ostrel::model
