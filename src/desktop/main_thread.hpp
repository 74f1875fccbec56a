#pragma once
// Which thread is the main thread: the one that runs GTK's loop and makes every GTK and WebKit
// call. It is the thread that first initialises the App.

namespace ostrel::desktop {

// True on the main thread (and on every thread before the App is initialised, when there is
// no GTK loop to protect yet).
bool on_main_thread();

namespace detail {
void mark_main_thread();
}

}  // namespace ostrel::desktop
