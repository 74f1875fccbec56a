#pragma once
// Following the desktop's light or dark preference.
//
// The pages see the scheme through prefers-color-scheme, which WebKitGTK derives from GTK's
// "gtk-application-prefer-dark-theme". GTK 3 on X11 does not read the desktop's preference from
// the Settings portal itself, so `SchemeFollower` does: it reads the portal's
// org.freedesktop.appearance "color-scheme", follows its changes, and sets GTK's setting, which
// open pages pick up without a reload. Without a portal, or while the portal states no
// preference, the GTK theme's own setting holds.

#include <cstdint>
#include <memory>
#include <optional>

namespace ostrel::desktop {

// The portal's values of org.freedesktop.appearance "color-scheme".
enum class ColorScheme : std::uint32_t { NoPreference = 0, Dark = 1, Light = 2 };

// Whether GTK should prefer its dark variant: the portal's preference when it states one, else
// the theme's own setting. An unknown value counts as no preference.
bool prefers_dark(std::optional<std::uint32_t> portal_value, bool theme_prefers_dark);

// Follows the portal from construction to destruction. Main thread only; needs GTK initialised.
class SchemeFollower {
 public:
  SchemeFollower();
  ~SchemeFollower();
  SchemeFollower(const SchemeFollower&) = delete;
  SchemeFollower& operator=(const SchemeFollower&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::desktop
