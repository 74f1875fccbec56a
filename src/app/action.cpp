/*
 * Turns the page's tagged JSON object into one Action. read_action separates the "type" member
 * from the others, and the tag's position in ACTION_TAGS selects the entry of READERS, which is
 * read_variant for the alternative at the same position in the variant. That reader is driven by
 * the table fields_of returns: it converts each member it knows and then checks that the required
 * ones were seen. Tags and alternatives must therefore stay in the same order, since a swapped
 * pair would fill the wrong struct. act_argument wraps this for the command and rewords the
 * errors.
 */
#include "app/action.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "app/arguments.hpp"

namespace ostrel::app {

namespace {

using json::Json;

constexpr std::string_view ACT = "act";
constexpr std::string_view ACTION = "action";
constexpr std::string_view TYPE = "type";

// The text goes in as it is, without escaping, so a quote inside a tag shows up unchanged in the
// message.
std::string in_quotes(std::string_view text) {
  std::string out(1, '"');
  out += text;
  out += '"';
  return out;
}

std::unexpected<Error> invalid(std::string message) { return fail(std::move(message), ErrorKind::Invalid); }

// ---- Field types beyond the JSON layer's ------------------------------------------------------

Result<Paths> to_paths(const Json& value, std::string_view what) {
  if (!value.is_array()) return invalid(in_quotes(what) + ": expected a list of texts, found " + value.type_name());
  Paths paths;
  paths.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json& item = value[i];
    // One wrong item fails the whole list. For "paths" holding ["a", 5] the message ends in "found
    // number at index 1".
    if (!item.is_string()) {
      return invalid(in_quotes(what) + ": expected a list of texts, found " + item.type_name() + " at index " +
                     std::to_string(i));
    }
    paths.emplace_back(item.get_ref<const std::string&>());
  }
  return paths;
}

// A text, or null for none.
Result<std::optional<std::string>> to_text_or_null(const Json& value, std::string_view what) {
  // Handles a member that is present but null. An absent member never gets here;
  // Presence::Optional covers that case.
  if (value.is_null()) return std::optional<std::string>();
  auto text = json::to_string(value, what);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// ---- The fields of each variant ----------------------------------------------------------------

enum class Presence { Required, Optional };  // an optional field keeps the default of its struct

// Describes one member of V. The std::function hides the member's own type, so that texts, numbers
// and lists can share one table.
template <class V>
struct Field {
  // A view that is not copied, so the name must outlive the table; the tables below use string
  // literals.
  std::string_view name;
  Presence presence;
  std::function<Status(V&, const Json&)> read;
};

// T is deduced from both the member pointer and the conversion, so the two must agree:
// Expiry::hours, a 16-bit number, does not compile with json::to_u64.
template <class V, class T>
Field<V> field(std::string_view name, T V::*member, Result<T> (*convert)(const Json&, std::string_view),
               Presence presence = Presence::Required) {
  // Captures by value because the closure outlives this call. A failed conversion returns before
  // the assignment and leaves the member as it was.
  auto read = [name, member, convert](V& variant, const Json& value) -> Status {
    auto converted = convert(value, name);
    if (!converted) return std::unexpected(std::move(converted.error()));
    variant.*member = std::move(*converted);
    return {};
  };
  return Field<V>{name, presence, std::move(read)};
}

// In declaration order. Paste, ChangeFolder and Clear have none, so every member is skipped.
template <class V>
std::vector<Field<V>> fields_of() {
  // A variant that gains fields needs its own specialisation. Without one it lands here, and its
  // members are skipped without an error.
  return {};
}
template <>
std::vector<Field<Rename>> fields_of<Rename>() {
  return {field("name", &Rename::name, json::to_string)};
}
template <>
std::vector<Field<Add>> fields_of<Add>() {
  return {field("code", &Add::code, json::to_string)};
}
template <>
std::vector<Field<Approve>> fields_of<Approve>() {
  return {field("id", &Approve::id, json::to_string)};
}
template <>
std::vector<Field<Remove>> fields_of<Remove>() {
  return {field("id", &Remove::id, json::to_string)};
}
template <>
std::vector<Field<Float>> fields_of<Float>() {
  return {field("id", &Float::id, json::to_string)};
}
template <>
std::vector<Field<Dismiss>> fields_of<Dismiss>() {
  return {field("id", &Dismiss::id, json::to_string)};
}
template <>
std::vector<Field<Expiry>> fields_of<Expiry>() {
  return {field("id", &Expiry::id, json::to_string), field("hours", &Expiry::hours, json::to_u16)};
}
template <>
std::vector<Field<Note>> fields_of<Note>() {
  return {field("id", &Note::id, json::to_string), field("note", &Note::note, json::to_string)};
}
template <>
std::vector<Field<Pick>> fields_of<Pick>() {
  // Optional means the member may be absent, which leaves the note empty. A note that is present,
  // even as null, still goes through json::to_string.
  return {field("note", &Pick::note, json::to_string, Presence::Optional), field("id", &Pick::id, json::to_string),
          field("folder", &Pick::folder, json::to_bool)};
}
template <>
std::vector<Field<Drop>> fields_of<Drop>() {
  return {field("id", &Drop::id, json::to_string), field("paths", &Drop::paths, to_paths)};
}
template <>
std::vector<Field<Preview>> fields_of<Preview>() {
  return {field("id", &Preview::id, json::to_string), field("index", &Preview::index, json::to_u64)};
}
template <>
std::vector<Field<OpenImage>> fields_of<OpenImage>() {
  return {field("id", &OpenImage::id, json::to_string), field("index", &OpenImage::index, json::to_u64)};
}
template <>
std::vector<Field<ShowFolder>> fields_of<ShowFolder>() {
  // An absent id and a null id both end as no id: the first keeps the default, the second is
  // converted to it.
  return {field("id", &ShowFolder::id, to_text_or_null, Presence::Optional),
          field("previous", &ShowFolder::previous, json::to_bool, Presence::Optional)};
}
template <>
std::vector<Field<Answer>> fields_of<Answer>() {
  return {field("id", &Answer::id, json::to_string), field("accept", &Answer::accept, json::to_bool)};
}
template <>
std::vector<Field<Cancel>> fields_of<Cancel>() {
  return {field("id", &Cancel::id, json::to_string)};
}

// ---- Reading ---------------------------------------------------------------------------------------

// The members of the object other than "type", in their order.
using Members = std::vector<std::pair<std::string_view, const Json*>>;

// Converts in the order of the members and looks for missing fields only afterwards. So an expiry
// with "hours" as a text and no "id" is reported for its hours, not for the missing id.
template <class V>
Result<Action> read_variant(const Members& members) {
  const std::vector<Field<V>> fields = fields_of<V>();
  std::vector<bool> seen(fields.size(), false);
  // Starts from the struct's defaults, which is what an absent optional field keeps.
  V variant{};
  for (const auto& [name, value] : members) {
    auto match = std::ranges::find(fields, name, &Field<V>::name);
    if (match == fields.end()) continue;
    if (Status read = match->read(variant, *value); !read) return std::unexpected(std::move(read.error()));
    // The distance from the start of the table is the field's index, so seen runs in step with
    // fields.
    seen[static_cast<std::size_t>(match - fields.begin())] = true;
  }
  // Goes in table order, so an answer that lacks both of its fields is reported for "id" first.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !seen[i]) return invalid("missing field " + in_quotes(fields[i].name));
  }
  // Names the alternative by its type, so the Action holds exactly V and no conversion picks one.
  return Action(std::in_place_type<V>, std::move(variant));
}

using Reader = Result<Action> (*)(const Members&);

// Expands the indexes 0, 1, 2 and so on into one reader for each alternative; index 1, for
// example, gives the address of read_variant<Paste>.
template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> readers(std::index_sequence<I...>) {
  return {&read_variant<std::variant_alternative_t<I, Action>>...};
}

// In the order of ACTION_TAGS.
constexpr std::array<Reader, ACTION_TAGS.size()> READERS = readers(std::make_index_sequence<ACTION_TAGS.size()>{});

std::string unknown_variant(std::string_view tag) {
  std::string message = "unknown variant " + in_quotes(tag) + ", expected one of ";
  for (std::size_t i = 0; i < ACTION_TAGS.size(); ++i) {
    if (i > 0) message += ", ";
    message += in_quotes(ACTION_TAGS[i]);
  }
  return message;
}

}  // namespace

Result<Action> read_action(const Json& value) {
  if (!value.is_object()) {
    return invalid(std::string("expected internally tagged enum Action, found ") + value.type_name());
  }
  // Stays empty until a "type" member is met, which keeps a missing tag apart from an empty one;
  // an empty text goes on to the search among the tags.
  std::optional<std::string> tag;
  Members members;
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
    if (name != TYPE) {
      // Stores a view of the name and a pointer to the member, both into value. They hold because
      // the reader runs before this function returns.
      members.emplace_back(name, &member);
      continue;
    }
    auto text = json::to_string(member, TYPE);
    if (!text) return std::unexpected(std::move(text.error()));
    tag = std::move(*text);
  }
  if (!tag) return invalid("missing field " + in_quotes(TYPE));
  auto known = std::ranges::find(ACTION_TAGS, *tag);
  if (known == ACTION_TAGS.end()) return invalid(unknown_variant(*tag));
  // The position carries over from tags to readers: "paste" is at 1, so READERS[1] reads a Paste.
  // The check above keeps the index within the array.
  return READERS[static_cast<std::size_t>(known - ACTION_TAGS.begin())](members);
}

Result<Action> act_argument(const Json& args) {
  const Json* value = json::find_member(args, ACTION);
  // Only an absent member counts as missing. A null one goes on to read_action and is refused
  // there as not being an object.
  if (value == nullptr) return invalid(missing_argument(ACT, ACTION));
  auto action = read_action(*value);
  // Keeps only the message of the inner error and puts it inside the shell's sentence; the new
  // error is again of kind Invalid.
  if (!action) return invalid(invalid_argument(ACT, ACTION, action.error().message));
  return action;
}

}  // namespace ostrel::app
