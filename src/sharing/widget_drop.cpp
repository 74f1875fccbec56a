/*
 * Forwards a drop to the shared send path and, only on failure, posts the error message to the
 * floating window of that target.
 */
#include "sharing/widget_drop.hpp"

#include <utility>

#include "base/json.hpp"
#include "sharing/send_to_targets.hpp"

namespace ostrel::sharing {

namespace {

constexpr std::string_view WIDGET_LABEL_PREFIX = "widget-";

}  // namespace

runtime::Task<void> send_widget_drop(std::shared_ptr<desktop::AppHandle> app, std::string target,
                                     std::vector<std::filesystem::path> paths, std::shared_ptr<model::Core> core) {
  // `target` is copied rather than moved because the window label is built from it afterwards.
  auto sent = co_await send_to_targets(std::move(core), target, std::move(paths), std::string());
  if (sent) co_return;
  std::string label = std::string(WIDGET_LABEL_PREFIX) + target;
  // The closure owns its strings and a share of `app`, since it may run after this coroutine has
  // finished.
  auto tell_window = [app, label = std::move(label), message = std::move(sent.error().message)] {
    (void)app->emit_to(label, DROP_ERROR_EVENT, json::Json(message));  // a window gone meanwhile is no fault
  };
  app->post(std::move(tell_window));
}

}  // namespace ostrel::sharing
