#pragma once
// What a command takes before its body runs: managed state and the page's named arguments, read
// through the strict JSON layer. The first one that is missing, of the wrong JSON type or (for
// state) not managed yet ends the call with the shell's argument error, which names the argument
// and the command; the body then does not run.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/managed.hpp"

namespace ostrel::app {

// The shell's argument errors.
std::string missing_argument(std::string_view command, std::string_view argument);
std::string invalid_argument(std::string_view command, std::string_view argument, std::string_view why);
std::string missing_state(std::string_view command, std::string_view state);

// Reads the arguments of one call, in the order the wrapper asks for them. Each getter fails
// with the argument error; optional arguments may be absent or null. Borrows `args`.
class Arguments {
 public:
  Arguments(std::string_view command, const json::Json& args) : command_(command), args_(args) {}

  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<bool> boolean(std::string_view name) const;
  // A non-negative integer that fits 64 bits.
  Result<std::optional<std::uint64_t>> optional_index(std::string_view name) const;
  // A JSON object, copied for the body.
  Result<json::Json> object(std::string_view name) const;
  // The whole argument object, for a reader that words its own argument errors.
  const json::Json& all() const { return args_; }

 private:
  // The member, or nullptr when absent.
  const json::Json* find(std::string_view name) const;
  std::unexpected<Error> missing(std::string_view name) const;
  std::unexpected<Error> invalid(std::string_view name, const Error& why) const;
  template <class Convert>
  auto required(std::string_view name, Convert convert) const -> decltype(convert(json::Json(), name));
  template <class Convert>
  auto optional(std::string_view name, Convert convert) const
      -> Result<std::optional<typename decltype(convert(json::Json(), name))::value_type>>;

  std::string_view command_;
  const json::Json& args_;
};

// The managed T, or the missing-state error naming `state` and `command`.
template <class T>
Result<std::shared_ptr<T>> take_state(const desktop::ManagedState& managed, std::string_view command,
                                      std::string_view state) {
  auto value = managed.get<T>();
  if (!value) return fail(missing_state(command, state));
  return value;
}

}  // namespace ostrel::app
