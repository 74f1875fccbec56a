/*
 * Checks that the application is not closing and the caller is the main window, then dispatches
 * the action by its variant type.
 */
#include "app/act.hpp"

#include <utility>
#include <variant>

#include "app/windows.hpp"

namespace ostrel::app {

runtime::Task<ActResult> run_action(ActCall call, Action action) {
  if (call.core->closing.is_cancelled()) co_return fail(std::string(model::CLOSING_MESSAGE));
  if (auto main = require_main(call.window); !main) co_return std::unexpected(main.error());
  // Awaited here because `call` and `action` live in this coroutine's frame.
  co_return co_await std::visit([&call](const auto& variant) { return detail::run(call, variant); }, action);
}

json::Json act_answer(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

}  // namespace ostrel::app
