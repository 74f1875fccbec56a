#pragma once
// The command bridge between the pages and native code, as the rest of the program sees it.
//
// A page calls `invoke(name, args)`; the desktop layer hands each call to one call handler on
// the main thread, with the label of the window whose view sent it (taken from the view, never
// from the message). The handler answers once, through the responder, from any thread: with a
// JSON value that resolves the page's promise, or with a user message that rejects it. Events go
// the other way: a name and a JSON payload, serialised once and delivered to every window's page
// or to the windows of one label.
//
// Main thread only, except the responder, which may be called from any thread.
//
// What a page sees, in its top frame from document start (the page side of this contract):
//
//   window.ostrelNative (frozen)
//     .label                  this window's label
//     .invoke(name, args)     Promise of the command's JSON value; rejects with the user message
//                             as a plain string, so String(e) is exactly the message
//     .listen(name, handler)  handler({payload}) for every event `name`, for the page's life;
//                             returns a Promise that rejects when the window may not listen
//     .window (frozen)        version(), hide(), minimize(), close(), setAlwaysOnTop(on),
//                             startDragging(): each a Promise, refused for a window whose
//                             label may not (see set_shell_handler)

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel::desktop {

class App;

// One call from a page.
struct PageCall {
  std::string label;    // the calling window's label
  std::string command;  // the command name, exactly as the page sent it
  json::Json args;      // the page's arguments: always an object
};

// How a call ends: the value that resolves the page's promise, or the user message (one complete
// sentence) that rejects it, unchanged.
using PageAnswer = std::expected<json::Json, std::string>;

// Answers its call; only the first answer counts. Any thread: the answer is posted to the main
// thread. A call whose page went away meanwhile is dropped there.
using PageResponder = std::function<void(PageAnswer)>;

// Takes a call on the main thread and returns whether it knows the command. A handler that
// returns false has not answered and keeps nothing; the bridge then rejects the call with its own
// unknown-command error.
using CallHandler = std::function<bool(PageCall& call, PageResponder& respond)>;

// The rejection of a call no handler knows.
inline constexpr std::string_view UNKNOWN_COMMAND = "Ostrel has no such command.";

// The one handler of every page call of `app`'s windows, replacing any before it.
void set_call_handler(App& app, CallHandler handler);

// The one handler of the shell's own operations, apart from the program's commands. Each comes
// as a call whose command is the operation's name, with no arguments unless given:
//   "plugin:app|version", "plugin:window|hide", "plugin:window|minimize", "plugin:window|close",
//   "plugin:window|set_always_on_top" {"on": boolean}, "plugin:window|start_dragging",
//   "plugin:event|listen" (once per page, at its first listen; only a page whose call succeeded
//   receives events).
// Without a handler, or when it returns false, the operation is refused as unknown.
void set_shell_handler(App& app, CallHandler handler);

// Sends the event `name` with `payload` to every window's page. Fails when `name` has a character
// other than letters, digits, "-", "/", ":" and "_", or when the payload cannot be serialised.
Status emit_all(App& app, std::string_view name, const json::Json& payload);
// The same, to the pages of the windows labelled `label`; none is not a failure.
Status emit_to(App& app, std::string_view label, std::string_view name, const json::Json& payload);

}  // namespace ostrel::desktop
