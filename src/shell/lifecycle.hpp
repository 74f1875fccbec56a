#pragma once
// Start-up and shut-down of the tray application: the setup step that loads Core and starts
// the long-lived work, the exit hook that holds the first exit request back, and the drain that
// lets running transfers end before the process does.
//
// setup, on_run_event and on_second_instance run on the main thread; shutdown is a task of the
// async runtime.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "desktop/app.hpp"
#include "desktop/managed.hpp"
#include "model/core.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "shell/context.hpp"
#include "shell/state.hpp"

namespace ostrel::shell {

// The longest the drain waits, and how often it looks again.
inline constexpr std::chrono::seconds DRAIN_LIMIT{4};
inline constexpr std::chrono::milliseconds DRAIN_ROUND{25};

// The running application as start-up and shut-down use it.
struct Shell {
  desktop::App& app;
  runtime::Runtime& runtime;
  const AppContext& context;
};

// The data directory: the user's data folder joined with the application identifier.
Result<std::filesystem::path> data_directory(const Identity& identity);

// The setup step: Core, the tray and the main window, then the long-lived tasks; Background is
// managed last. An error ends the start (exit code 101); nothing is started before Core loads.
Status setup(Shell& shell);

// A second start of the program: bring the main window forward. Its arguments are not used.
void on_second_instance(desktop::App& app);

// The exit hook, for every run event. The first exit request after setup is held back: Core's
// closing token is cancelled and `start_drain` is called with the request's code; later requests
// are held back and change nothing, until the drain's own final request, which goes through.
void on_run_event(desktop::ManagedState& state, desktop::RunEvent& event,
                  const std::function<void(std::optional<int> code, std::shared_ptr<model::Core> core)>& start_drain);

// What the drain does at its end.
struct DrainEnd {
  std::function<void()> save_widgets;
  std::function<void(int code)> request_exit;
};

// The drain: every round (each DRAIN_ROUND on `clock`), cancels the active transfers that have no
// saved record; ends when none was found, the endpoint task has finished and no tracked task
// runs, or after DRAIN_LIMIT. Then waits, within what is left of DRAIN_LIMIT, for the writes
// queued to the data folder, sets `closing`, saves the widgets and asks to exit with `code`
// (none: 0). Transfers with a saved record are left alone and resume at the next start.
runtime::Task<void> shutdown(std::shared_ptr<Background> background, std::optional<int> code,
                             std::shared_ptr<model::Core> core, runtime::Clock& clock, DrainEnd end);

}  // namespace ostrel::shell
