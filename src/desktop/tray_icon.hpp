#pragma once
// The built-in tray picture: the mascot in its flat colours, drawn by code.

#include "desktop/tray.hpp"

namespace ostrel::desktop {

// The mascot at `size` x `size` pixels (64 for the tray), on a transparent background.
TrayImage draw_tray_icon(int size = 64);

}  // namespace ostrel::desktop
