#pragma once
// Process signals: a log-out's SIGTERM, a terminal's SIGINT and SIGHUP become the same exit
// request as the tray's Quit, so running work drains and is saved; SIGPIPE never ends the
// process (a peer that closes a socket is an error value, not a death).

namespace ostrel::desktop {

class App;

// Ignores SIGPIPE for the whole process. Call first, in every mode of the program.
void ignore_broken_pipes();

// SIGTERM, SIGINT and SIGHUP call app.request_exit(0) on the main loop. Main thread, once.
void exit_on_termination_signals(App& app);

}  // namespace ostrel::desktop
