#pragma once
// The tray icon: a status notifier item on the session bus with its menu.
//
// A `Tray` owns a well-known name on the session bus, the item object at "/StatusNotifierItem"
// and the menu exported at "/MenuBar". It registers the item with the desktop's status
// notifier watcher, and again whenever a watcher appears later; without one the application
// keeps running and says so once on standard error. Clicks and menu choices arrive as the
// `TrayHandlers` callbacks.
//
// Every member, and every handler, runs on the GTK main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/placement.hpp"

namespace ostrel::desktop {

// A square or rectangular picture in straight (not premultiplied) RGBA, row by row.
struct TrayImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct TrayMenuEntry {
  std::string id;     // what `on_menu` receives
  std::string label;  // what the user reads
};

enum class TrayStatus { Active, NeedsAttention };

struct TrayConfig {
  std::string id;       // the item's identity towards the desktop
  std::string title;    // the application's name
  std::string tooltip;
  TrayImage icon;
  std::vector<TrayMenuEntry> menu;  // in the order shown
};

struct TrayHandlers {
  // A primary click on the icon, at its screen position. A host that gives (0, 0), as some send
  // no position, is taken to mean the pointer's position, here and for the menu request.
  std::function<void(std::int32_t x, std::int32_t y)> on_activate;
  // The desktop asks the application to show its own menu at this position.
  std::function<void(std::int32_t x, std::int32_t y)> on_context_menu;
  // A menu entry was chosen, by its id.
  std::function<void(std::string_view id)> on_menu;
};

class Tray {
 public:
  // Fails when there is no session bus or the item cannot be exported on it.
  static Result<std::unique_ptr<Tray>> create(TrayConfig config, TrayHandlers handlers);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  const std::string& id() const;
  // Each setter tells the desktop through the item's change signal. Hosts show the tooltip as
  // markup, so it goes out with "&", "<" and ">" escaped.
  void set_tooltip(std::string tooltip);
  void set_status(TrayStatus status);
  Status set_icon(TrayImage icon);
  // Where the desktop last reported a click of the icon or a menu request, in screen pixels: the
  // item protocol gives no rectangle of the icon, so this stands in for the tray's place.
  std::optional<Point> last_click() const;
  // Pops the menu up at a screen point; its entries reach `on_menu` as the exported menu's do.
  void popup_menu(std::int32_t x, std::int32_t y);

  struct State;

 private:
  explicit Tray(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::desktop
