/*
 * Ignores SIGPIPE and lets GLib deliver termination signals from the main loop, where request_exit
 * runs as ordinary code outside signal-handler context.
 */
#include "desktop/signals.hpp"

#include <glib-unix.h>

#include <csignal>

#include "desktop/app.hpp"

namespace ostrel::desktop {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

// The sources keep a bare pointer to `app`, so it must live as long as the main loop runs.
void exit_on_termination_signals(App& app) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer data) -> gboolean {
          static_cast<App*>(data)->request_exit(0);
          return G_SOURCE_CONTINUE;
        },
        &app);
  }
}

}  // namespace ostrel::desktop
