#pragma once
// The desktop's services as the commands' lower modules see them: the clipboard handle and the
// link opener of the invite command, each doing its GTK or GIO work on the main thread.

#include <memory>

#include "invite/seams.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::app {

// Opens links with the desktop's default handler, on `app`'s main thread. `app` must outlive it.
std::shared_ptr<invite::UrlOpener> system_url_opener(desktop::App& app);

}  // namespace ostrel::app
