#pragma once
// The built-in tray picture: the mascot in its flat colours, the page folder's tray.svg as the
// build rendered it.

#include "desktop/tray.hpp"

namespace ostrel::desktop {

// The mascot at `size` x `size` pixels (64 for the tray, the size it was rendered at), on a
// transparent background.
TrayImage draw_tray_icon(int size = 64);

}  // namespace ostrel::desktop
