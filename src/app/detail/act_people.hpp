#pragma once
// Internal to the act runner: the actions on people, invites and floating windows (Rename, Paste, Add, Approve, Remove, Float).

#include <memory>
#include <optional>
#include <string>

#include "app/action.hpp"
#include "app/detail/call.hpp"
#include "app/state.hpp"
#include "base/error.hpp"
#include "desktop/app_handle.hpp"
#include "runtime/task.hpp"

namespace ostrel::app {
struct ActCall;
}

namespace ostrel::app::detail {

// What these actions use of the running application, gathered by the router before the call
// starts.
struct PeopleServices {
  std::shared_ptr<Clipboard> clipboard;        // Paste reads the invite through its guard
  std::shared_ptr<desktop::AppHandle> windows;  // Remove closes the person's windows
};

// The services from the application's managed state; the argument error when one is missing.
Result<PeopleServices> take_people_services(const Call& call);

runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Rename& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Paste& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Add& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Approve& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Remove& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Float& action);

}  // namespace ostrel::app::detail
