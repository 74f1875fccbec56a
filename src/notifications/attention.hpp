#pragma once
// Catching the user's eye for something that happened while they looked elsewhere: a friend
// request, an incoming offer, a shared folder.

#include <memory>
#include <string>

#include "desktop/app_handle.hpp"

namespace ostrel::notifications {

// Any thread; returns at once and does its work on the main thread, in one closure posted after
// those posted before it. While the main window has the focus nothing changes. Otherwise the
// tray's tooltip becomes "<title> · <body>" (without control characters, at most 62 characters),
// the main window is shown beside the tray without taking the keyboard focus, and it asks for
// the user's attention; focusing it undoes this.
void draw_attention(std::shared_ptr<desktop::AppHandle> app, std::string title, std::string body);

}  // namespace ostrel::notifications
