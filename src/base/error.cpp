/*
 * Builds Error values from errno codes, adds causes to them and joins the parts into one line of
 * text.
 */
#include "base/error.hpp"

#include <cstring>

namespace ostrel {

Error Error::system(int errno_value) {
  Error error(std::strerror(errno_value), ErrorKind::System);
  error.code = errno_value;
  return error;
}

Error Error::system(int errno_value, std::string_view operation) {
  // The operation becomes part of `message`; `causes` stays empty.
  Error error = system(errno_value);
  error.message = std::string(operation) + ": " + error.message;
  return error;
}

Error&& Error::with_cause(std::string cause) && {
  causes.push_back(std::move(cause));
  return std::move(*this);
}

Error& Error::with_cause(std::string cause) & {
  causes.push_back(std::move(cause));
  return *this;
}

Error Error::wrapped(std::string outer) const {
  // The new message is no longer the system's text, so System becomes User while `code` keeps
  // errno. Tests that require the System kind must run before wrapping.
  Error error(std::move(outer), kind == ErrorKind::System ? ErrorKind::User : kind);
  error.code = code;
  error.causes.reserve(causes.size() + 1);
  error.causes.push_back(message);
  error.causes.insert(error.causes.end(), causes.begin(), causes.end());
  return error;
}

std::string Error::describe() const {
  std::string text = message;
  for (const auto& cause : causes) {
    text += ": ";
    text += cause;
  }
  return text;
}

}  // namespace ostrel
