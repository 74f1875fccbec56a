#pragma once
// Window labels as the command bodies check them: "main", "chat-" followed by a friend's endpoint
// id, "widget-" followed by a friend's endpoint id or a group id, and the sentences a body
// answers a window it does not serve with.

#include <string_view>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "model/window_label.hpp"

namespace ostrel::app {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view CHAT_PREFIX = model::CHAT_WINDOW_PREFIX;
inline constexpr std::string_view WIDGET_PREFIX = "widget-";

inline constexpr std::string_view OPEN_FRIENDS_LIST = "Open the friends list.";
inline constexpr std::string_view OPEN_CONVERSATION = model::OPEN_A_CONVERSATION;
inline constexpr std::string_view OPEN_FLOATING_WINDOW = "Open a floating window.";
inline constexpr std::string_view CHOOSE_FRIEND = "Choose a friend.";
inline constexpr std::string_view MANAGE_FOLDERS = "Open Ostrel to manage folders.";

// Nothing for "main", else the sentence `message`.
Status require_main(std::string_view label, std::string_view message = OPEN_FRIENDS_LIST);

// The friend of a conversation window (model/window_label.hpp).
using model::chat_window_peer;

// The target of a floating window (what follows "widget-"), or OPEN_FLOATING_WINDOW.
Result<std::string_view> widget_target(std::string_view label);

// "main", or the conversation window of `peer` itself: OPEN_CONVERSATION for any other window
// but a conversation, CHOOSE_FRIEND for another friend's conversation.
Status require_main_or_chat_of(std::string_view label, std::string_view peer);

}  // namespace ostrel::app
