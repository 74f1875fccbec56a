#pragma once
// The label of a conversation window, "chat-" followed by the friend's endpoint id: the one
// window label that the model's commands read a friend from. Pure; any thread.

#include <string_view>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"

namespace ostrel::model {

inline constexpr std::string_view CHAT_WINDOW_PREFIX = "chat-";
inline constexpr std::string_view OPEN_A_CONVERSATION = "Open a conversation.";

// The friend of a conversation window: OPEN_A_CONVERSATION for a label without "chat-", the
// endpoint-id parser's message for an id that does not parse.
Result<EndpointId> chat_window_peer(std::string_view label);

}  // namespace ostrel::model
