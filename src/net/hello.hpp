#pragma once
// The hello and its reply: the records of the exchange that makes and keeps friendships.
//
// `Hello` is what the dialling side sends on a hello stream; `HelloReply` is the answer, in the
// externally tagged form (a variant without data as its name in a string, one with data as an
// object with that one key). The Welcome variants carry the answering side's name and a
// capability level, 1 to 4, chosen from the flags of the hello.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/peer_link.hpp"

namespace ostrel::net {

using model::Capabilities;

struct Hello {
  std::string name;
  // While the sender's contact for the receiver is an outgoing request: the invite secret.
  std::optional<std::string> ticket;
  Capabilities caps{};  // what the sender can do
};

// {"name", "ticket" (string or null), "previews", "compression", "modern"}, in that order.
json::Json hello_json(const Hello& hello);
// The object form (unknown keys skipped, "ticket" absent reads as null, an absent flag as false)
// or the array form of the same five values ("name" and "ticket" present, trailing flags may be
// left out). Duplicate keys are refused by the frame reader.
Result<Hello> read_hello(const json::Json& value);

// In the order of their index on the wire.
enum class ReplyKind : std::uint8_t {
  Pending,
  Welcome,
  WelcomeWithPreviews,
  WelcomeCompressed,
  WelcomeOstrel,
  Denied,
};

struct HelloReply {
  ReplyKind kind = ReplyKind::Denied;
  std::string name;  // the answering side's name, for the Welcome variants

  bool is_welcome() const { return kind != ReplyKind::Pending && kind != ReplyKind::Denied; }
  // 1 to 4 for the Welcome variants, 0 otherwise.
  int level() const { return is_welcome() ? static_cast<int>(kind) : 0; }

  static HelloReply pending() { return {ReplyKind::Pending, {}}; }
  static HelloReply denied() { return {ReplyKind::Denied, {}}; }
  // The Welcome variant of `level` (1 to 4).
  static HelloReply welcome(int level, std::string name);
};

// The capability level the answering side grants for the flags of a hello.
int capability_level(const Hello& hello);

// What a level allows.
Capabilities capabilities(int level);

json::Json reply_json(const HelloReply& reply);
// Refuses a Welcome variant without a string name, an unknown variant and any other shape.
Result<HelloReply> read_reply(const json::Json& value);

}  // namespace ostrel::net
