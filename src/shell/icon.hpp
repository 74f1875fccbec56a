#pragma once
// The mascot in its flat form, drawn by code at any size: the default window icon and the tray
// image. Body #B054E5, leaf #6FDB50, stem #8144C2, a dark face (#311148) of two oval eyes and a
// smile, on a transparent ground.

#include "desktop/app.hpp"

namespace ostrel::shell {

// A `size` x `size` RGBA image (size at least 1), edges smoothed by 4 x 4 supersampling.
desktop::Icon draw_mascot(int size);

}  // namespace ostrel::shell
