#pragma once
// The command router: the one handler of every page call. It matches the command name exactly
// (letter case counts, nothing is trimmed) against the 18 commands; a match takes the calling
// window, the managed state and the page's arguments in that order, then runs the body, either at
// once on the main thread or as a task of the async runtime that answers when it ends. Any number
// of task calls may run at once; each body serialises what it must by its own locks.
//
// An argument that is missing or of the wrong JSON type, or state that is not managed yet,
// rejects the call with the shell's argument error before the body runs. A body's value resolves
// the page's promise; its failure rejects it with the user message, unchanged.
//
// Main thread only; the responder may be answered from any thread.

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "desktop/bridge.hpp"
#include "desktop/managed.hpp"
#include "invite/seams.hpp"

namespace ostrel::app {

inline constexpr std::array<std::string_view, 18> COMMAND_NAMES = {
    "act",           "snapshot",      "open_chat",      "copy_invite",    "social_edit",
    "chat_action",   "widget_open",   "social_state",   "conversation",   "share_folder",
    "check_update",  "offer_entries", "shared_action",  "widget_status",  "shared_folders",
    "install_update", "clipboard_decide", "clipboard_preview",
};

// What the router uses of the running application: its managed state (Core, Clipboard, Drafts
// and the TaskExecutor) and the link opener, made only by the calls that open a link.
struct CommandHost {
  desktop::ManagedState& state;
  std::function<std::shared_ptr<invite::UrlOpener>()> url_opener;
};

// Routes one call; false, without answering, for a name that is not a command.
bool route_call(const CommandHost& host, desktop::PageCall& call, desktop::PageResponder& respond);

// The router of `app`'s windows, which the shell registers with desktop::set_call_handler.
bool invoke_handler(desktop::App& app, desktop::PageCall& call, desktop::PageResponder& respond);

}  // namespace ostrel::app
