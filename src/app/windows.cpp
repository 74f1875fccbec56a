/*
 * Decides from a window's label whether a command may serve it, returning either success or the
 * sentence to show. The checks are plain text and id comparisons with no shared state.
 */
#include "app/windows.hpp"

#include <string>

namespace ostrel::app {

Status require_main(std::string_view label, std::string_view message) {
  if (label != MAIN_WINDOW) return fail(std::string(message));
  return {};
}

Result<std::string_view> widget_target(std::string_view label) {
  if (!label.starts_with(WIDGET_PREFIX)) return fail(std::string(OPEN_FLOATING_WINDOW));
  // The result points into `label`, which must outlive it. The bare prefix passes and gives an
  // empty target.
  return label.substr(WIDGET_PREFIX.size());
}

Status require_main_or_chat_of(std::string_view label, std::string_view peer) {
  if (label == MAIN_WINDOW) return {};
  auto friend_id = chat_window_peer(label);
  if (!friend_id) return fail(friend_id.error());
  auto wanted = model::parse_endpoint_id(peer);
  // Parsed ids are compared, not their text, and a `peer` that does not parse is answered like
  // another friend.
  if (!wanted || *wanted != *friend_id) return fail(std::string(CHOOSE_FRIEND));
  return {};
}

}  // namespace ostrel::app
