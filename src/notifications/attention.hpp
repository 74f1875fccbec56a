#pragma once
// Catching the user's eye for something that happened while they looked elsewhere: a friend
// request, an incoming offer, a shared folder.

#include <memory>
#include <string>

#include "desktop/app_handle.hpp"

namespace ostrel::notifications {

// Any thread; returns at once and does its work on the main thread, in one closure posted after
// those posted before it. While the main window has the focus nothing changes. For now this only
// asks for attention to the main window; the tray tooltip and showing the window beside the tray
// come with the main window's placement, which takes this function over.
void draw_attention(std::shared_ptr<desktop::AppHandle> app, std::string title, std::string body);

}  // namespace ostrel::notifications
