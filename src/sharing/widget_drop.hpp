#pragma once
// Files dropped on a floating window: sent to the window's friend or group as a drop on the main
// window would be, with no note. A failure is told to that window alone, as its page event
// "drop-error" with the message; a success shows through the usual "change" events.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_handle.hpp"
#include "model/core.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::sharing {

inline constexpr std::string_view DROP_ERROR_EVENT = "drop-error";

// The floating window of `target` (a friend's endpoint id or a group id) is labelled
// "widget-" + target. Spawned as a task of its own; the event is sent from the main thread.
runtime::Task<void> send_widget_drop(std::shared_ptr<desktop::AppHandle> app, std::string target,
                                     std::vector<std::filesystem::path> paths, std::shared_ptr<model::Core> core);

}  // namespace ostrel::sharing
