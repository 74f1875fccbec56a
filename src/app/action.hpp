#pragma once
// The one argument of the main page's "act" command: what the user asked for, as a tagged union.
//
// The page sends it as one JSON object whose member "type" names the variant (the variant's name
// with the first letter in lower case, matched exactly) and whose other members are that
// variant's fields. The record is read before any of the command's work starts, and lives only
// for that call: it is never stored or sent to a peer.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/native_drop.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel::app {

// An id is a friend's endpoint id or a group id ("g-…") for Float, Pick and Drop, a contact's
// endpoint id for Approve and Remove, and a transfer's id for the rest.
struct Rename {
  std::string name;
  bool operator==(const Rename&) const = default;
};
struct Paste {
  bool operator==(const Paste&) const = default;
};
struct Add {
  std::string code;  // an invite link or emoji code, as typed or pasted
  bool operator==(const Add&) const = default;
};
struct Approve {
  std::string id;
  bool operator==(const Approve&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
struct Float {
  std::string id;
  bool operator==(const Float&) const = default;
};
struct Dismiss {
  std::string id;
  bool operator==(const Dismiss&) const = default;
};
struct Expiry {
  std::string id;
  std::uint16_t hours = 0;  // 0 for never
  bool operator==(const Expiry&) const = default;
};
struct Note {
  std::string id;
  std::string note;
  bool operator==(const Note&) const = default;
};
struct Pick {
  std::string note;  // empty when the page sent none
  std::string id;
  bool folder = false;  // a folder rather than files
  bool operator==(const Pick&) const = default;
};
struct Drop {
  std::string id;
  Paths paths;  // as the page received them from the drop event; may be empty
  bool operator==(const Drop&) const = default;
};
struct ChangeFolder {
  bool operator==(const ChangeFolder&) const = default;
};
struct Preview {
  std::string id;
  std::uint64_t index = 0;  // the image's position among the transfer's top-level items
  bool operator==(const Preview&) const = default;
};
struct OpenImage {
  std::string id;
  std::uint64_t index = 0;
  bool operator==(const OpenImage&) const = default;
};
struct ShowFolder {
  std::optional<std::string> id;  // a received transfer; none for the download folder
  bool previous = false;          // without an id: the earlier download folder
  bool operator==(const ShowFolder&) const = default;
};
struct Clear {
  bool operator==(const Clear&) const = default;
};
struct Answer {
  std::string id;
  bool accept = false;
  bool operator==(const Answer&) const = default;
};
struct Cancel {
  std::string id;
  bool operator==(const Cancel&) const = default;
};

// The alternatives are in the order of ACTION_TAGS.
using Action = std::variant<Rename, Paste, Add, Approve, Remove, Float, Dismiss, Expiry, Note, Pick, Drop,
                            ChangeFolder, Preview, OpenImage, ShowFolder, Clear, Answer, Cancel>;

inline constexpr std::array<std::string_view, 18> ACTION_TAGS = {
    "rename",  "paste", "add",  "approve",      "remove",  "float",     "dismiss",    "expiry", "note",
    "pick",    "drop",  "changeFolder", "preview", "openImage", "showFolder", "clear",  "answer", "cancel",
};
static_assert(ACTION_TAGS.size() == std::variant_size_v<Action>);

// Reads one Action. The checks run in this order, and the first that fails gives the error: the
// value is an object; its "type" is a string; there is a "type"; it is one of ACTION_TAGS (the
// message then lists them all); each member that names a field of the variant holds a value of
// the field's type (members of other names are skipped unread); every required field is there.
// The message names the field or the tag that was wrong.
Result<Action> read_action(const json::Json& value);

// The argument "action" of the command "act", from the call's argument object: the shell's
// missing-argument error when there is none, its invalid-argument error carrying read_action's
// message when the value does not read.
Result<Action> act_argument(const json::Json& args);

}  // namespace ostrel::app
