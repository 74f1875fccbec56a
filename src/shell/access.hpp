#pragma once
// Which windows may use the shell's own page operations (hide, minimize, close, always on top,
// dragging, the version, listening to events), by window label. The program's own commands are
// outside this table: every window reaches them, and each checks its caller's label itself.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.hpp"

namespace ostrel::shell {

// The page's message when its window may not use an operation.
inline constexpr std::string_view NOT_ALLOWED = "This window can't do that.";

// True when `label` matches `pattern`, in which "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

struct AccessEntry {
  std::string_view command;
  std::vector<std::string_view> windows;  // label patterns
};

class AccessTable {
 public:
  explicit AccessTable(std::vector<AccessEntry> entries) : entries_(std::move(entries)) {}
  // The application's table, from its three capabilities ("main", "conversation", "floating").
  static const AccessTable& standard();

  // True when an entry for `command` has a pattern that `label` matches.
  bool allows(std::string_view command, std::string_view label) const;
  std::span<const AccessEntry> entries() const { return entries_; }

 private:
  std::vector<AccessEntry> entries_;
};

// Serves the shell's page operations of `app`'s windows, each checked against `table` by the
// calling window's label first; "plugin:app|version" answers `version`.
void serve_window_operations(desktop::App& app, const AccessTable& table, std::string version);

}  // namespace ostrel::shell
