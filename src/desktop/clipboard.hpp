#pragma once
// The desktop's clipboard (the CLIPBOARD selection, which Ctrl+V pastes). Main thread only.

#include <string_view>

namespace ostrel::desktop {

// Offers `text` as plain UTF-8 text on the clipboard and asks the clipboard manager, when one
// runs, to keep it after the application exits. False when there is no display or `text` is not
// valid UTF-8.
bool set_clipboard_text(std::string_view text);

}  // namespace ostrel::desktop
