/*
 * Converts a hello and its reply to and from JSON, and maps capability flags to a level and back.
 * A level is also the numeric value of its Welcome kind, so flags lead to a level, the level to a
 * kind, and the kind to its name on the wire. The readers return an error at the first field or
 * shape they refuse, so a caller gets a complete record or none.
 */
#include "net/hello.hpp"

#include <array>
#include <string_view>

namespace ostrel::net {

namespace {

// Indexed by the numeric value of `ReplyKind`, for writing and for reading. The order must match
// the enum, or a reply would go out under another variant's name.
constexpr std::array<std::string_view, 6> REPLY_NAMES = {
    "Pending", "Welcome", "WelcomeWithPreviews", "WelcomeCompressed", "WelcomeOstrel", "Denied",
};

Error invalid(std::string what) { return Error(std::move(what), ErrorKind::Invalid); }

Result<bool> flag(const json::RecordView& record, std::string_view name) {
  auto value = record.get_optional_bool(name);
  if (!value) return std::unexpected(value.error());
  // Only a missing value falls back to false; an error from the record has been passed on above.
  return value->value_or(false);
}

}  // namespace

json::Json hello_json(const Hello& hello) {
  json::Json value = json::Json::object();
  value["name"] = hello.name;
  value["ticket"] = hello.ticket ? json::Json(*hello.ticket) : json::Json(nullptr);
  value["previews"] = hello.caps.previews;
  value["compression"] = hello.caps.compression;
  value["modern"] = hello.caps.modern;
  return value;
}

Result<Hello> read_hello(const json::Json& value) {
  auto record = json::record_fields(value, {"name", "ticket", "previews", "compression", "modern"}, 2);
  if (!record) return std::unexpected(record.error());
  Hello hello;
  auto name = record->get_string("name");
  if (!name) return std::unexpected(name.error());
  hello.name = std::move(*name);
  auto ticket = record->get_optional_string("ticket");
  if (!ticket) return std::unexpected(ticket.error());
  hello.ticket = std::move(*ticket);
  auto previews = flag(*record, "previews");
  auto compression = flag(*record, "compression");
  auto modern = flag(*record, "modern");
  if (!previews) return std::unexpected(previews.error());
  if (!compression) return std::unexpected(compression.error());
  if (!modern) return std::unexpected(modern.error());
  hello.caps = {.previews = *previews, .compression = *compression, .modern = *modern};
  return hello;
}

HelloReply HelloReply::welcome(int level, std::string name) {
  // Clamping keeps the cast inside the Welcome kinds: 0 becomes Welcome and 9 becomes
  // WelcomeOstrel, so no level can turn into Pending (0) or Denied (5).
  if (level < 1) level = 1;
  if (level > 4) level = 4;
  return {static_cast<ReplyKind>(level), std::move(name)};
}

int capability_level(const Hello& hello) {
  const Capabilities& caps = hello.caps;
  // Flags count only on top of the lower ones: compression without previews gives 1, and previews
  // with modern but no compression gives 2.
  if (caps.previews && caps.compression && caps.modern) return 4;
  if (caps.previews) return caps.compression ? 3 : 2;
  return 1;
}

Capabilities capabilities(int level) {
  return {.previews = level >= 2, .compression = level >= 3, .modern = level >= 4};
}

json::Json reply_json(const HelloReply& reply) {
  const std::string tag(REPLY_NAMES[static_cast<std::size_t>(reply.kind)]);
  if (!reply.is_welcome()) return json::Json(tag);
  json::Json value = json::Json::object();
  value[tag] = reply.name;
  return value;
}

Result<HelloReply> read_reply(const json::Json& value) {
  auto tagged = json::read_tagged(value);
  if (!tagged) return std::unexpected(tagged.error());
  for (std::size_t index = 0; index < REPLY_NAMES.size(); ++index) {
    if (tagged->tag != REPLY_NAMES[index]) continue;
    // The position in the table is the kind, so the tag found at index 3 yields WelcomeCompressed,
    // which is level 3.
    HelloReply reply{static_cast<ReplyKind>(index), {}};
    if (!reply.is_welcome()) {
      if (!tagged->is_unit()) return std::unexpected(invalid("hello reply: \"" + tagged->tag + "\" carries no data"));
      return reply;
    }
    if (tagged->payload == nullptr || !tagged->payload->is_string()) {
      return std::unexpected(invalid("hello reply: \"" + tagged->tag + "\" needs the answering side's name"));
    }
    reply.name = tagged->payload->get<std::string>();
    return reply;
  }
  return std::unexpected(invalid("hello reply: unknown variant \"" + tagged->tag + "\""));
}

}  // namespace ostrel::net
