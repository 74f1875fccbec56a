#pragma once
// Internal to the act runner: the actions on received images and downloads (Preview, OpenImage, ShowFolder).

#include <memory>
#include <optional>
#include <string>

#include "app/action.hpp"
#include "app/detail/call.hpp"
#include "base/error.hpp"
#include "gallery/launch.hpp"
#include "runtime/task.hpp"

namespace ostrel::app {
struct ActCall;
}

namespace ostrel::app::detail {

// The message of OpenImage when the image has no done transfer or no entry at that index.
inline constexpr std::string_view IMAGE_GONE = "This image is no longer available.";
// The message of OpenImage when the default viewer could not be started.
inline constexpr std::string_view IMAGE_NOT_OPENED = "Couldn't open this image.";

// What these actions use of the running application, gathered by the router before the call
// starts.
struct ImageServices {
  std::shared_ptr<gallery::Launcher> launcher;  // opens images and shows downloads
};

// The services from the application's managed state; the argument error when one is missing.
Result<ImageServices> take_images_services(const Call& call);

runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const Preview& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const OpenImage& action);
runtime::Task<Result<std::optional<std::string>>> run(ActCall& call, const ShowFolder& action);

}  // namespace ostrel::app::detail
