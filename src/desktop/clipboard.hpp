#pragma once
// The desktop's clipboard (the CLIPBOARD selection, which Ctrl+V pastes). Main thread only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace ostrel::desktop {

// Offers `text` as plain UTF-8 text on the clipboard and asks the clipboard manager, when one
// runs, to keep it after the application exits. False when there is no display or `text` is not
// valid UTF-8.
bool set_clipboard_text(std::string_view text);

// Asks for the clipboard's text without waiting for it: the main loop keeps running while the
// owning program answers, and `done` then runs on the main thread with the text as UTF-8, or
// with nothing when the clipboard holds no text (an image, nothing at all) or there is no
// display. When this application owns the clipboard `done` may run before this returns.
void request_clipboard_text(std::function<void(std::optional<std::string>)> done);

// As request_clipboard_text for the clipboard's content as `target` (a MIME type such as
// "image/png", or another selection target): `done` gets the bytes, or nothing when the owner
// does not list that target among those it offers, or refuses it. An owner that never answers leaves `done` waiting for as long as
// GTK waits; the caller bounds its own wait.
void request_clipboard_contents(const std::string& target, std::function<void(std::optional<Bytes>)> done);

}  // namespace ostrel::desktop
