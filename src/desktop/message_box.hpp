#pragma once
// A modal message box without an owner window: an icon, a title, the text and one OK button.

#include <string_view>

namespace ostrel::desktop {

enum class MessageIcon { Info, Warning, Error };

// Shows the box and returns once the user closed it. Main thread, GTK initialised.
void message_box(std::string_view title, std::string_view text, MessageIcon icon);

}  // namespace ostrel::desktop
