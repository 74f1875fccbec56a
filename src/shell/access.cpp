/*
 * Answers a fixed set of window commands from pages, gated by a table of which window labels may
 * use which command. The handler first decides whether the command is its own, then asks the
 * table, then looks up the calling window, and only then runs the operation. The table's patterns
 * are matched by label_matches, so one entry can cover a whole family of windows. Closing is split
 * in two: the page gets its answer first, and the window is closed from a posted task.
 */
#include "shell/access.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "desktop/bridge.hpp"
#include "desktop/window.hpp"

namespace ostrel::shell {

namespace {

constexpr std::string_view MAIN = "main", CHATS = "chat-*", FLOATING = "widget-*";

constexpr std::string_view VERSION = "plugin:app|version";
constexpr std::string_view LISTEN = "plugin:event|listen";
constexpr std::string_view CLOSE = "plugin:window|close";
constexpr std::string_view HIDE = "plugin:window|hide";
constexpr std::string_view MINIMIZE = "plugin:window|minimize";
constexpr std::string_view ALWAYS_ON_TOP = "plugin:window|set_always_on_top";
constexpr std::string_view START_DRAGGING = "plugin:window|start_dragging";

constexpr std::string_view CLOSED = "This window is closing.";

// An operation's work once the caller passed the table; null answers the page with null.
Result<json::Json> run_operation(desktop::Window& window, const desktop::PageCall& call,
                                 const std::string& version) {
  if (call.command == VERSION) return json::Json(version);
  if (call.command == HIDE) {
    window.hide();
  } else if (call.command == MINIMIZE) {
    window.minimize();
  } else if (call.command == ALWAYS_ON_TOP) {
    auto on = json::get_bool(call.args, "on");
    if (!on) return std::unexpected(on.error());
    window.set_always_on_top(*on);
  } else if (call.command == START_DRAGGING) {
    window.start_dragging();  // a press that has ended already moves nothing
  }
  // Listen and close have no branch above and land here too: listen just gets null, and the
  // closing itself is left to the handler.
  return json::Json();
}

}  // namespace

// The whole label must match, and "*" may stand for nothing, so "chat-*" accepts "chat-" and
// "chat-7". On a mismatch the last star swallows one more character and matching restarts behind
// it: with "a*bc" and "abbc", the "c" fails on the second "b", the star then takes the first "b",
// and "bc" fits the rest.
bool label_matches(std::string_view pattern, std::string_view label) {
  // Greedy matching with one point to come back to: the last "*" seen.
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

const AccessTable& AccessTable::standard() {
  // Being static, the table lives until the program exits, so a handler may keep a reference to
  // it.
  static const AccessTable table({
      {"plugin:app|version", {MAIN}},
      {"plugin:event|emit", {MAIN}},
      {"plugin:event|emit_to", {MAIN}},
      {"plugin:event|listen", {CHATS, FLOATING, MAIN}},
      {"plugin:event|unlisten", {CHATS, FLOATING, MAIN}},
      {"plugin:window|close", {CHATS, FLOATING}},
      {"plugin:window|hide", {MAIN}},
      {"plugin:window|minimize", {CHATS}},
      {"plugin:window|scale_factor", {MAIN}},
      {"plugin:window|set_always_on_top", {MAIN}},
      {"plugin:window|start_dragging", {CHATS, FLOATING, MAIN}},
  });
  return table;
}

bool AccessTable::allows(std::string_view command, std::string_view label) const {
  for (const AccessEntry& entry : entries_) {
    // The search goes on after an entry whose patterns do not match, so several entries for one
    // command would add up. A command without an entry is refused.
    if (entry.command != command) continue;
    for (std::string_view pattern : entry.windows) {
      if (label_matches(pattern, label)) return true;
    }
  }
  return false;
}

void serve_window_operations(desktop::App& app, const AccessTable& table, std::string version) {
  // The handler keeps references to `app` and `table`, so both must outlive it; the version string
  // is its own copy.
  desktop::set_shell_handler(app, [&app, &table, version = std::move(version)](desktop::PageCall& call,
                                                                                desktop::PageResponder& respond) {
    constexpr std::string_view KNOWN[] = {VERSION, LISTEN, CLOSE, HIDE, MINIMIZE, ALWAYS_ON_TOP, START_DRAGGING};
    // False means the call was not taken and `respond` was not used. This comes before the table
    // check, so a command listed only in the table, such as emit_to, is passed over here rather
    // than refused.
    if (std::find(std::begin(KNOWN), std::end(KNOWN), call.command) == std::end(KNOWN)) return false;
    if (!table.allows(call.command, call.label)) {
      respond(std::unexpected(std::string(NOT_ALLOWED)));
      return true;
    }
    desktop::Window* window = app.window(call.label);
    if (window == nullptr) {
      respond(std::unexpected(std::string(CLOSED)));
      return true;
    }
    if (auto done = run_operation(*window, call, version); done) {
      respond(std::move(*done));
    } else {
      respond(std::unexpected(done.error().message));
    }
    if (call.command == CLOSE) {
      // Closing destroys the view whose message is being handled, so it waits for the loop,
      // after the answer.
      app.post([&app, label = call.label] {
        // The window is looked up again by label because it may have gone before this task runs,
        // and it is closed only if request_close agrees.
        if (desktop::Window* w = app.window(label); w != nullptr && w->request_close()) app.close_window(label);
      });
    }
    return true;
  });
}

}  // namespace ostrel::shell
