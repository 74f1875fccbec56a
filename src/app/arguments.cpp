/*
 * Words the shell's errors for arguments and state, and reads a call's named arguments from its
 * JSON object. A getter looks up the member and passes it to a JSON conversion, through required
 * or optional, while object checks the type itself. Failures are turned into errors that name both
 * the command and the argument. Reading changes nothing, so the order of the getters decides only
 * which error the page sees first.
 */
#include "app/arguments.hpp"

namespace ostrel::app {

namespace {

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::string missing_argument(std::string_view command, std::string_view argument) {
  return "The command " + quoted(command) + " needs the argument " + quoted(argument) + ".";
}

// Adds the closing full stop itself, so why should come without one.
std::string invalid_argument(std::string_view command, std::string_view argument, std::string_view why) {
  return "The argument " + quoted(argument) + " of the command " + quoted(command) + " is invalid: " +
         std::string(why) + ".";
}

// The state is not quoted: it is set into the sentence as a phrase, such as "the link opener".
std::string missing_state(std::string_view command, std::string_view state) {
  return "The command " + quoted(command) + " needs " + std::string(state) + ", which is not ready yet.";
}

const json::Json* Arguments::find(std::string_view name) const { return json::find_member(args_, name); }

std::unexpected<Error> Arguments::missing(std::string_view name) const {
  return fail(missing_argument(command_, name), ErrorKind::Invalid);
}

// The reason is a view into why.message, which stays alive until invalid_argument has copied it
// into the new text.
std::unexpected<Error> Arguments::invalid(std::string_view name, const Error& why) const {
  // The JSON layer names the member itself ("\"id\": expected a string, found number").
  std::string_view reason = why.message;
  // Drops the name when the reason starts with it, since the sentence already has it: "\"id\":
  // expected a string, found number" becomes "expected a string, found number". A reason without
  // that start is kept whole.
  const std::string prefix = quoted(name) + ": ";
  if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
  return fail(invalid_argument(command_, name, reason), ErrorKind::Invalid);
}

// A required argument through one of the JSON layer's conversions.
template <class Convert>
auto Arguments::required(std::string_view name, Convert convert) const -> decltype(convert(json::Json(), name)) {
  const json::Json* value = find(name);
  // Null is not treated as absent here; it goes to the conversion like any other value.
  if (value == nullptr) return missing(name);
  auto converted = convert(*value, name);
  if (!converted) return invalid(name, converted.error());
  return converted;
}

// The same for an optional one: absent or null is none.
template <class Convert>
auto Arguments::optional(std::string_view name, Convert convert) const
    -> Result<std::optional<typename decltype(convert(json::Json(), name))::value_type>> {
  using Value = typename decltype(convert(json::Json(), name))::value_type;
  const json::Json* value = find(name);
  // Null has to be caught before the conversion, which would otherwise be asked to turn it into a
  // Value.
  if (value == nullptr || value->is_null()) return std::optional<Value>{};
  auto converted = convert(*value, name);
  if (!converted) return invalid(name, converted.error());
  return std::optional<Value>(std::move(*converted));
}

Result<std::string> Arguments::text(std::string_view name) const { return required(name, json::to_string); }

Result<std::optional<std::string>> Arguments::optional_text(std::string_view name) const {
  return optional(name, json::to_string);
}

Result<bool> Arguments::boolean(std::string_view name) const { return required(name, json::to_bool); }

Result<std::optional<std::uint64_t>> Arguments::optional_index(std::string_view name) const {
  return optional(name, json::to_u64);
}

Result<json::Json> Arguments::object(std::string_view name) const {
  const json::Json* value = find(name);
  if (value == nullptr) return missing(name);
  if (!value->is_object()) {
    return fail(invalid_argument(command_, name, "expected an object, found " + std::string(value->type_name())),
                ErrorKind::Invalid);
  }
  // Returns a copy, so a task can keep the object after the borrowed arguments are gone.
  return *value;
}

}  // namespace ostrel::app
