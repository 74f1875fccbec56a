#pragma once
// What a floating window shows of its target: the friend or group, whether it is online, and the
// one transfer the window follows. Main thread; takes the conversation lock (for a group), then
// Core's main lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "model/core.hpp"

namespace ostrel::app {

// The transfer a friend's floating window shows, copied from its job.
struct WidgetTask {
  std::string id;
  model::Phase phase = model::Phase::Queued;
  bool incoming = false;
  bool folder = false;  // any offered top-level item is a folder
  std::uint64_t items = 0;
  std::uint64_t progress = 0;
  std::optional<std::uint64_t> speed;  // bytes per second, when known
  std::uint64_t size = 0;
};

struct WidgetStatus {
  std::string id;    // the friend's id in its text form, or the group id
  std::string name;  // the friend's or the group's name
  bool online = false;  // the friend, or for a group any member, has a live link
  std::optional<WidgetTask> task;  // always none for a group
};

// The status of the window labelled `label`: OPEN_FLOATING_WINDOW for a label that is not
// "widget-" and a target; for a group the group's own message when it does not exist; for a
// friend the id parser's message, or "This person isn't in your friends list.".
//
// The task is the friend's active job that matters most (an offer waiting for an answer, then
// receiving or saving, sending, waiting, queued; the earliest of equals), else the friend's most
// recent job, else none.
Result<WidgetStatus> widget_target_status(model::Core& core, std::string_view label);

// {"id", "name", "online", "task"}, the task {"id", "phase", "incoming", "folder", "items",
// "progress", "speed", "size"} or null.
json::Json widget_status_value(const WidgetStatus& status);

}  // namespace ostrel::app
