#pragma once
// Internal to the act runner: the actions on received images and downloads (Preview, OpenImage, ShowFolder).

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
struct ImageServices {};

// The services from the application's managed state; the argument error when one is missing.
Result<ImageServices> take_images_services(const Call& call);

runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Preview& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const OpenImage& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const ShowFolder& action);

}  // namespace ostrel::app::detail
