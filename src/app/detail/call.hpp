#pragma once
// Internal to the router: one call as a wrapper handles it.

#include <memory>
#include <string>
#include <string_view>

#include "app/arguments.hpp"
#include "app/commands.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "desktop/bridge.hpp"
#include "runtime/task.hpp"

namespace ostrel::app::detail {

// A body's result as the page gets it: the value, or the user message. A value holding a text
// that is not valid UTF-8 cannot be serialised and rejects the call instead.
desktop::PageAnswer to_answer(Result<json::Json> result);

// One call, from the moment its wrapper takes it until it is answered or handed to a task.
class Call {
 public:
  Call(const CommandHost& host, desktop::PageCall& page, desktop::PageResponder& respond)
      : host_(host), page_(page), respond_(respond), args_(page.command, page.args) {}

  const std::string& window() const { return page_.label; }
  const Arguments& args() const { return args_; }
  const CommandHost& host() const { return host_; }

  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view name) const {
    return take_state<T>(host_.state, page_.command, name);
  }

  // Answers at once: a failure to take an argument, or a main-thread body's result.
  void reject(const Error& error) { respond_(std::unexpected(error.message)); }
  void finish(Result<json::Json> result) { respond_(to_answer(std::move(result))); }
  // Starts the body on the async runtime; it answers when it ends, or with its error when it
  // throws or is aborted.
  void start(runtime::Task<Result<json::Json>> body);

 private:
  const CommandHost& host_;
  desktop::PageCall& page_;
  desktop::PageResponder& respond_;
  Arguments args_;
};

}  // namespace ostrel::app::detail
