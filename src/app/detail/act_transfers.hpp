#pragma once
// Internal to the act runner: the actions on transfers and sends (Dismiss, Expiry, Note, Clear, Answer, Cancel, Pick, Drop, ChangeFolder).

#include <optional>
#include <string>

#include "app/action.hpp"
#include "app/detail/call.hpp"
#include "base/error.hpp"
#include "runtime/task.hpp"

namespace ostrel::app {
struct ActCall;
}

namespace ostrel::app::detail {

// What these actions use of the running application, gathered by the router before the call
// starts.
struct TransferServices {};

// The services from the application's managed state; the argument error when one is missing.
Result<TransferServices> take_transfers_services(const Call& call);

runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Dismiss& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Expiry& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Note& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Clear& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Answer& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Cancel& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Pick& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Drop& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const ChangeFolder& action);

}  // namespace ostrel::app::detail
