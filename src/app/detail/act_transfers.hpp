#pragma once
// Internal to the act runner: the actions on transfers and sends (Dismiss, Expiry, Note, Clear, Answer, Cancel, Pick, Drop, ChangeFolder).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/action.hpp"
#include "app/detail/call.hpp"
#include "app/dialogs.hpp"
#include "app/native_drop.hpp"
#include "base/error.hpp"
#include "desktop/app_handle.hpp"
#include "runtime/task.hpp"

namespace ostrel::app {
struct ActCall;
}

namespace ostrel::app::detail {

inline constexpr std::string_view SEND_FILES_TITLE = "Send files";
inline constexpr std::string_view SEND_FOLDER_TITLE = "Send a folder";
inline constexpr std::string_view DOWNLOADS_TITLE = "Save incoming files in";
inline constexpr std::string_view DROP_AGAIN = "Please drop the files or folders again.";

// What these actions use of the running application, gathered by the router before the call
// starts: the choosers of Pick and ChangeFolder, and for Drop the remembered native drop and the
// application, whose main thread remembers it.
struct TransferServices {
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<NativeDrop> drop;
  std::shared_ptr<desktop::AppHandle> app;
};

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
