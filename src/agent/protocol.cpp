/*
 * Defines the texts and bytes that client and service exchange: the session file, the commands,
 * the replies and the frame header. Writers and readers come in pairs that must change together,
 * since each reader accepts the shape its writer makes. Readers check the JSON type before taking
 * a value out and return an error for a wrong shape. Replies pass through agent_reply and then
 * reply_body, which puts the keys in order and applies the same size limit as the frames.
 */
#include "agent/protocol.hpp"

#include <algorithm>
#include <map>

#include "base/codecs.hpp"
#include "crypto/blake3.hpp"

namespace ostrel::agent {
namespace {

std::unexpected<Error> malformed(std::string text) { return fail(std::move(text), ErrorKind::Invalid); }

// One element that is not a string refuses the whole list. An empty array passes.
Result<std::vector<std::string>> read_paths(const json::Json& value) {
  if (!value.is_array()) return malformed("\"paths\": expected an array of strings");
  std::vector<std::string> paths;
  paths.reserve(value.size());
  for (const auto& path : value) {
    if (!path.is_string()) return malformed("\"paths\": expected an array of strings");
    paths.push_back(path.get<std::string>());
  }
  return paths;
}

// The Send object: "to", "paths" and "request" in any order, other members skipped.
Result<SendCommand> read_send(const json::Json& value) {
  if (!value.is_object()) return malformed("\"Send\": expected an object");
  const json::Json* to = json::find_member(value, "to");
  if (to == nullptr) return malformed("\"Send\": missing \"to\"");
  const json::Json* paths = json::find_member(value, "paths");
  if (paths == nullptr) return malformed("\"Send\": missing \"paths\"");
  auto target = read_target(*to);
  if (!target) return std::unexpected(target.error());
  auto list = read_paths(*paths);
  if (!list) return std::unexpected(list.error());
  std::optional<std::string> request;
  // A missing "request" and a null one both mean no request id; write_command sends null for that
  // case.
  if (const json::Json* given = json::find_member(value, "request"); given != nullptr && !given->is_null()) {
    if (!given->is_string()) return malformed("\"request\": expected a string or null");
    request = given->get<std::string>();
  }
  return SendCommand{std::move(*target), std::move(request), std::move(*list)};
}

}  // namespace

// The secret is written as an array of numbers, one for each byte, which is the form read_session
// expects back.
Result<std::string> write_session(const Session& session) {
  json::Json secret = json::Json::array();
  for (std::uint8_t byte : session.secret.view()) secret.push_back(byte);
  json::Json value = json::Json::object();
  value["endpoint"] = session.endpoint;
  value["secret"] = std::move(secret);
  return json::dump_compact(value);
}

// Checks the secret's length and elements, but takes the endpoint as any string; the client tests
// its form afterwards.
Result<Session> read_session(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  auto endpoint = json::get_string(*value, "endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto secret = json::require_member(*value, "secret");
  if (!secret) return std::unexpected(secret.error());
  // The length is checked first because the loop below indexes exactly SECRET_SIZE elements.
  if (!(*secret)->is_array() || (*secret)->size() != SECRET_SIZE) {
    return malformed("\"secret\": expected an array of 32 bytes");
  }
  std::array<std::uint8_t, SECRET_SIZE> bytes{};
  for (std::size_t i = 0; i < SECRET_SIZE; ++i) {
    auto byte = json::to_u8((**secret)[i], "secret");
    if (!byte) return std::unexpected(byte.error());
    bytes[i] = *byte;
  }
  Session session{std::move(*endpoint), SessionSecret(bytes)};
  // Clears the local array. This must stay after the session is built, as the constructor has to
  // read the bytes first.
  crypto::wipe(bytes);
  return session;
}

// The leading zero byte puts the name in Linux's abstract socket namespace, so no file is created.
// The name must be passed on with its length, because a C string would end at once. A 22-character
// endpoint gives 1 + 11 + 22 = 34 bytes. The listener has to bind the very same bytes.
std::string socket_name(std::string_view endpoint) {
  std::string name(1, '\0');
  name += "EmberQuail-";
  name += endpoint;
  return name;
}

// Gives an object with a single member, such as {"Name":"ann"}, whose key tells read_target which
// kind of target it holds.
json::Json write_target(const Target& target) {
  json::Json value = json::Json::object();
  if (const auto* by_name = std::get_if<TargetName>(&target)) {
    value["Name"] = by_name->name;
  } else {
    value["Id"] = std::get<TargetId>(target).id.to_text();
  }
  return value;
}

Result<Target> read_target(const json::Json& value) {
  // With two members, as in {"Name":"a","Id":"b"}, the target would be ambiguous, so the count is
  // checked before the tag is read.
  if (!value.is_object() || value.size() != 1) {
    return malformed("\"to\": expected an object with exactly one member");
  }
  auto tagged = json::read_tagged(value);
  if (!tagged) return std::unexpected(tagged.error());
  if (tagged->tag != "Name" && tagged->tag != "Id") {
    return malformed("unknown target variant \"" + tagged->tag + "\", expected \"Name\" or \"Id\"");
  }
  if (tagged->payload == nullptr || !tagged->payload->is_string()) {
    return malformed("\"" + tagged->tag + "\": expected a string");
  }
  auto text = tagged->payload->get<std::string>();
  // A name is taken as it is, even when empty; only an id is parsed, and the parser's error is
  // passed on.
  if (tagged->tag == "Name") return TargetName{std::move(text)};
  auto id = model::parse_endpoint_id(text);
  if (!id) return std::unexpected(id.error());
  return TargetId{*id};
}

// Commands without data become a bare string such as "Friends". The others become an object with
// one member, such as {"Status":"t1"}, so the tag can be read before the payload.
json::Json write_command(const Command& command) {
  return std::visit(
      [](const auto& c) -> json::Json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, FriendsCommand>) {
          return "Friends";
        } else if constexpr (std::is_same_v<C, TransfersCommand>) {
          return "Transfers";
        } else if constexpr (std::is_same_v<C, StatusCommand>) {
          json::Json value = json::Json::object();
          value["Status"] = c.id;
          return value;
        } else {
          // This last branch takes whatever the tests above did not match. A new command type
          // needs its own branch before it, or it will be treated as a send.
          json::Json send = json::Json::object();
          send["to"] = write_target(c.to);
          send["request"] = c.request ? json::Json(*c.request) : json::Json(nullptr);
          send["paths"] = c.paths;
          json::Json value = json::Json::object();
          value["Send"] = std::move(send);
          return value;
        }
      },
      command);
}

// Undoes write_command: the tag picks the command, then the payload is checked against what that
// command needs.
Result<Command> read_command(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  auto tagged = json::read_tagged(*value);
  if (!tagged) return std::unexpected(tagged.error());
  const std::string& tag = tagged->tag;
  if (tag == "Friends" || tag == "Transfers") {
    if (!tagged->is_unit()) return malformed("\"" + tag + "\": expected null");
    if (tag == "Friends") return FriendsCommand{};
    return TransfersCommand{};
  }
  if (tag == "Status") {
    // The payload pointer can be null, so it is tested before it is followed.
    if (tagged->payload == nullptr || !tagged->payload->is_string()) {
      return malformed("\"Status\": expected a string");
    }
    return StatusCommand{tagged->payload->get<std::string>()};
  }
  if (tag == "Send") {
    if (tagged->payload == nullptr) return malformed("\"Send\": expected an object");
    auto send = read_send(*tagged->payload);
    if (!send) return std::unexpected(send.error());
    return std::move(*send);
  }
  return malformed("unknown command variant \"" + tag +
                            "\", expected one of \"Friends\", \"Transfers\", \"Status\", \"Send\"");
}

bool is_request_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Empty, too long and wrong characters all give the same message. Exactly MAX_REQUEST_ID
// characters still pass. "a.b_c-1" is accepted, while "a b" is not because of the space.
Status check_request_id(std::string_view key) {
  if (key.empty() || key.size() > MAX_REQUEST_ID || !std::ranges::all_of(key, is_request_id_char)) {
    return fail(std::string(BAD_REQUEST_ID));
  }
  return {};
}

// Writes [peer,[path,...]]. The inner array keeps the paths apart: "a" and "b" give ["a","b"],
// while a single path "a,b" gives ["a,b"]. The paths stay in the given order, so another order
// gives another text.
Result<std::string> request_fingerprint_json(const model::EndpointId& peer, const std::vector<std::string>& paths) {
  // The project's compact writer escapes exactly the quotation mark, the backslash and the
  // control characters, and writes "/" and non-ASCII text as it is.
  json::Json value = json::Json::array();
  value.push_back(peer.to_text());
  value.push_back(paths);
  return json::dump_compact(value);
}

// Hashes the exact text made above, so any change to its layout or escaping changes the
// fingerprint of the same request.
Result<std::string> request_fingerprint(const model::EndpointId& peer, const std::vector<std::string>& paths) {
  auto text = request_fingerprint_json(peer, paths);
  if (!text) return std::unexpected(text.error());
  return base::hex_encode(crypto::blake3_hash(as_bytes(*text)));
}

// A successful value is returned unchanged, with no "ok" added. A failure gets its two members in
// key order, so reply_body need not sort them.
json::Json agent_reply(Result<json::Json> result) {
  if (result) return std::move(*result);
  json::Json reply = json::Json::object();
  reply["error"] = result.error().describe();
  reply["ok"] = false;
  return reply;
}

// Looks at every level: {"a":{"z":1,"b":2}} fails because of the inner object, although the outer
// one is in order. The order of array elements does not matter, only the objects inside them.
bool keys_sorted(const json::Json& value) {
  if (value.is_array()) return std::ranges::all_of(value, [](const json::Json& element) { return keys_sorted(element); });
  if (!value.is_object()) return true;
  const auto& members = value.get_ref<const json::Json::object_t&>();
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::ranges::is_sorted(members, by_key)) return false;
  return std::ranges::all_of(members, [](const auto& member) { return keys_sorted(member.second); });
}

// Rebuilds objects at every depth and leaves array elements in their places. The map holds
// pointers into value, so members are not copied just to be sorted.
json::Json sorted_keys(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  // std::string compares as unsigned bytes, which is the order the replies promise.
  std::map<std::string, const json::Json*> members;
  for (const auto& [key, member] : value.items()) members.emplace(key, &member);
  json::Json out = json::Json::object();
  for (const auto& [key, member] : members) out[key] = sorted_keys(*member);
  return out;
}

Status append_json_string(std::string& out, std::string_view text) {
  // Bytes of 0x80 and above fail this test whether char is signed or unsigned, so non-ASCII text
  // goes to the JSON writer. An empty string counts as plain and gives two quotation marks.
  const bool plain = std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
  if (plain) {  // what the compact writer writes for it too, without building a value
    out += '"';
    out += text;
    out += '"';
    return {};
  }
  auto quoted = json::dump_compact(json::Json(std::string(text)));
  // Returns before anything is appended, so out is unchanged on failure.
  if (!quoted) return std::unexpected(quoted.error());
  out += *quoted;
  return {};
}

Result<std::string> reply_body(const json::Json& reply) {
  // The service builds its replies in key order already; only a reply that is not gets copied.
  auto body = keys_sorted(reply) ? json::dump_compact(reply) : json::dump_compact(sorted_keys(reply));
  if (!body) return std::unexpected(body.error());
  // The limit applies to the finished text, so a body returned from here also passes the size
  // check in encode_frame.
  if (body->size() > AGENT_FRAME_LIMIT) return fail(std::string(FRAME_TOO_LARGE));
  return body;
}

Result<Bytes> encode_frame(std::string_view body) {
  // Must come before the cast below, which would drop the high bits of a size that does not fit in
  // 32 bits.
  if (body.size() > AGENT_FRAME_LIMIT) return fail(std::string(FRAME_TOO_LARGE));
  const auto n = static_cast<std::uint32_t>(body.size());
  // Highest byte first: a body of 300 bytes, 0x12C, gets the header 00 00 01 2C.
  Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // Bytes to bytes, so the copy is one block move rather than a loop converting each char.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(body.data());
  frame.insert(frame.end(), bytes, bytes + body.size());
  return frame;
}

Result<std::uint32_t> check_frame_length(std::span<const std::uint8_t, 4> header) {
  // Each byte is widened to unsigned before shifting, since a first byte of 0x80 or more would
  // otherwise reach the sign bit of an int. 00 00 01 2C gives 256 + 44 = 300.
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  // A length equal to the limit passes, as it does in encode_frame.
  if (n > AGENT_FRAME_LIMIT) return fail(std::string(FRAME_TOO_LARGE));
  return n;
}

}  // namespace ostrel::agent
