#pragma once
// The application's fixed description of itself: who it is, the window the shell opens at
// start, the content security policy of its pages and the embedded page files. Built once by
// generate_context before the shell exists and read-only afterwards, so any thread may read it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "desktop/window.hpp"

namespace ostrel::shell {

struct Identity {
  std::string_view product_name = "Ostrel";
  std::string_view version = "1.0.0";
  std::string_view identifier = "app.emberquail.desktop";  // names the data directory
  std::string_view description = "Drop files on a friend from the system tray.";
  std::string_view package_name = "ostrel";
};

inline constexpr std::string_view MAIN_WINDOW = "main";

// The policy of every page. connect-src allows the page's own origin, through which the pages
// reach the command bridge.
inline constexpr std::string_view PAGE_POLICY =
    "default-src 'self'; connect-src 'self'; img-src 'self' asset: data:; "
    "style-src 'self' 'unsafe-inline'; font-src 'self'; script-src 'self'; object-src 'none'; "
    "base-uri 'none'";

struct AppContext {
  Identity identity;
  desktop::WindowConfig main_window;  // created hidden at start, before setup runs
  std::string policy;
  std::optional<desktop::TrayImage> default_icon;
  const desktop::AssetTable* assets = nullptr;

  // The file at exactly `path` ("/index.html"), decoded afresh; nothing outside the table.
  std::optional<Bytes> read_asset(std::string_view path) const;
  // Every (path, stored bytes) pair, in table order.
  std::vector<std::pair<std::string, std::size_t>> list_assets() const;
  // The hash sources the HTML page at `path` adds to the policy: its own (none for
  // "/index.html", which has no inline script), then those of every script file.
  std::vector<std::string> page_hashes(std::string_view path) const;
  // How the shell serves the pages: the files, the hash sources and the policy.
  desktop::PageSource page_source() const;
};

// Assembles the context over `assets`, which must outlive it. No failure: everything is constant.
AppContext generate_context(const desktop::AssetTable& assets);

}  // namespace ostrel::shell
