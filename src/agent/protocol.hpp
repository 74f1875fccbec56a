#pragma once
// What the agent client and the agent service share: the session file, the commands and their
// JSON forms, the idempotency fingerprint of a send, the reply forms and the frame limit.
//
// Everything here is pure (no I/O) and may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "crypto/secure.hpp"
#include "model/endpoint_id.hpp"

namespace ostrel::agent {

inline constexpr std::string_view SESSION_FILE = "agent.json";
inline constexpr std::string_view AGENT_VERSION = "1.0.0";
inline constexpr std::string_view AGENT_USAGE =
    "Ostrel --agent friends | transfers | status ID | send (--to NAME | --peer ID) [--request-id KEY] [--] FILE...";
// The largest frame body either side writes or reads.
inline constexpr std::size_t AGENT_FRAME_LIMIT = 1'048'576;
inline constexpr std::size_t SECRET_SIZE = 32;
inline constexpr std::size_t MAX_REQUEST_ID = 96;

inline constexpr std::string_view FRAME_TOO_LARGE = "Agent message too large.";
inline constexpr std::string_view NO_FILES = "Choose at least one file or folder.";
inline constexpr std::string_view BAD_REQUEST_ID =
    "Use 1 to 96 letters, digits, dots, underscores or hyphens for the request ID.";

using SessionSecret = crypto::Secret<SECRET_SIZE>;

// One start of the application as published in agent.json. The secret is a bearer credential:
// it goes into the socket and the 0600 session file, nowhere else.
struct Session {
  std::string endpoint;  // the socket name suffix, a random id
  SessionSecret secret;
};

// {"endpoint":"…","secret":[32 integers]}, compact.
Result<std::string> write_session(const Session& session);
Result<Session> read_session(std::string_view text);

// The abstract Unix socket name of a session: a NUL byte, then "EmberQuail-" and the endpoint.
// Both sides build it here; its length is the address length (no trailing NUL).
std::string socket_name(std::string_view endpoint);

struct TargetName {
  std::string name;
};
struct TargetId {
  model::EndpointId id;
};
using Target = std::variant<TargetName, TargetId>;

struct FriendsCommand {};
struct TransfersCommand {};
struct StatusCommand {
  std::string id;
};
struct SendCommand {
  Target to;
  std::optional<std::string> request;
  std::vector<std::string> paths;
};
using Command = std::variant<FriendsCommand, TransfersCommand, StatusCommand, SendCommand>;

json::Json write_target(const Target& target);
Result<Target> read_target(const json::Json& value);
json::Json write_command(const Command& command);
// Reads a command frame's body: strict JSON (no repeated keys, nothing after the value).
Result<Command> read_command(std::string_view text);

// The request id rule: 1 to 96 characters of [A-Za-z0-9._-].
bool is_request_id_char(char c);
Status check_request_id(std::string_view key);

// The text a send's fingerprint hashes: ["<endpoint id>",["<path>",…]], compact.
Result<std::string> request_fingerprint_json(const model::EndpointId& peer, const std::vector<std::string>& paths);
// BLAKE3 of that text, as 64 lower-case hexadecimal digits.
Result<std::string> request_fingerprint(const model::EndpointId& peer, const std::vector<std::string>& paths);

// A command's value passes unchanged; an error becomes {"error": "<message: causes>", "ok": false}.
json::Json agent_reply(Result<json::Json> result);
// Whether every object in `value`, nested ones too, has its members in ascending byte order.
bool keys_sorted(const json::Json& value);
// `value` with every object's members in ascending byte order of their keys, nested ones too.
json::Json sorted_keys(const json::Json& value);
// The reply's frame body: keys sorted, compact. Fails with FRAME_TOO_LARGE past the limit.
Result<std::string> reply_body(const json::Json& reply);

// Appends `text` as a JSON string, byte for byte as the compact writer writes it (the quotation
// mark, the backslash and the control characters escaped, the rest as it is); text that is not
// UTF-8 fails as it does there. For bodies written straight to text.
Status append_json_string(std::string& out, std::string_view text);

// The 4-byte big-endian length and the body, or FRAME_TOO_LARGE when the body is over the limit.
Result<Bytes> encode_frame(std::string_view body);
// A received length: FRAME_TOO_LARGE when over the limit, else the length.
Result<std::uint32_t> check_frame_length(std::span<const std::uint8_t, 4> header);

}  // namespace ostrel::agent
