/*
 * Checks the prefix, then parses what follows it; a bare "chat-" reaches the parser as empty text.
 */
#include "model/window_label.hpp"

#include <string>

namespace ostrel::model {

Result<EndpointId> chat_window_peer(std::string_view label) {
  if (!label.starts_with(CHAT_WINDOW_PREFIX)) return fail(std::string(OPEN_A_CONVERSATION));
  return parse_endpoint_id(label.substr(CHAT_WINDOW_PREFIX.size()));
}

}  // namespace ostrel::model
