#include "shell/lifecycle.hpp"

#include <cassert>

#include "agent/service.hpp"
#include "app/events.hpp"
#include "desktop/known_folders.hpp"
#include "desktop/main_thread.hpp"
#include "net/endpoint.hpp"
#include "shell/main_window.hpp"
#include "shell/seams.hpp"
#include "sharing/clipboard_staging.hpp"

namespace ostrel::shell {

Result<std::filesystem::path> data_directory(const Identity& identity) {
  auto base = desktop::data_home();
  if (!base) return fail(base.error());
  return *base / identity.identifier;
}

Status setup(Shell& shell) {
  assert(desktop::on_main_thread());
  desktop::App& app = shell.app;
  auto tracker = std::make_shared<runtime::TaskTracker>();
  const runtime::Executor executor = shell.runtime.executor();
  model::EventSink sink = app::make_event_sink(app, tracker, executor);

  auto data_dir = data_directory(shell.context.identity);
  if (!data_dir) return fail(data_dir.error());
  auto downloads = desktop::downloads_dir();
  if (!downloads) return fail(downloads.error());

  auto core = model::load_core(*data_dir, *downloads, std::move(sink));
  if (!core) return fail(core.error());
  app.manage(*core);

  if (auto tray = setup_tray(app); !tray) return tray;
  load_widgets(app, *data_dir);
  // The sweep ends with Core's closing token; nothing waits for it.
  runtime::spawn_detached(executor, sharing::run_clipboard_sweep(*core));
  // The agent service ends with Core's closing token; a failure of its own leaves the rest running.
  agent::start_agent(executor, *core, *data_dir);
  auto endpoint = runtime::spawn(executor, net::run_endpoint(*core));

  auto background = std::make_shared<Background>();
  background->endpoint_task = std::move(endpoint);
  background->tracker = std::move(tracker);
  app.manage(std::move(background));
  return {};
}

void on_second_instance(desktop::App& app) { show_main_window(app); }

void on_run_event(desktop::ManagedState& state, desktop::RunEvent& event,
                  const std::function<void(std::optional<int>, std::shared_ptr<model::Core>)>& start_drain) {
  if (event.kind != desktop::RunEvent::Kind::ExitRequested) return;
  auto background = state.get<Background>();
  // Before setup has finished nothing runs that could drain; after the drain, its own request.
  if (!background || background->closing.load()) return;
  event.hold_exit();
  auto core = state.get<model::Core>();
  if (core->closing.is_cancelled()) return;  // a drain is running already
  core->closing.cancel();
  start_drain(event.exit_code, std::move(core));
}

namespace {

// Cancels every active job without a saved record; true when there was one.
bool cancel_unsaved_jobs(model::Core& core) {
  bool found = false;
  auto state = core.lock();
  for (model::Job& job : state->jobs) {
    if (job.active() && !job.record) {
      job.token.cancel();
      found = true;
    }
  }
  return found;
}

// Lets the data folder's writer finish what was queued before the exit, within what is left of
// the drain's time. The process ends at the exit without running destructors, so a write still
// queued then (the history of a job that ended in the last round, a record's last change) would
// be lost. The flush runs on a thread of its own: the blocking pool may be held by abandoned
// jobs. Once the time is up the exit goes ahead without it.
runtime::Task<void> flush_store(std::shared_ptr<model::Core> core, runtime::Clock& clock,
                                runtime::Clock::time_point deadline) {
  const auto left = deadline - clock.now();
  if (left <= runtime::Clock::duration::zero()) co_return;
  auto flush = [core = std::move(core)] { core->store().flush(); };
  (void)co_await runtime::timeout(clock, left, runtime::spawn_on_own_thread(std::move(flush)));
}

}  // namespace

runtime::Task<void> shutdown(std::shared_ptr<Background> background, std::optional<int> code,
                             std::shared_ptr<model::Core> core, runtime::Clock& clock, DrainEnd end) {
  const auto deadline = clock.now() + DRAIN_LIMIT;
  for (;;) {
    const bool found = cancel_unsaved_jobs(*core);
    const bool complete = !found && background->endpoint_task.is_finished() && background->tracker->running() == 0;
    if (complete || clock.now() >= deadline) break;
    co_await runtime::sleep(clock, DRAIN_ROUND);
  }
  co_await flush_store(core, clock, deadline);
  background->closing.store(true);
  end.save_widgets();
  end.request_exit(code.value_or(0));
}

}  // namespace ostrel::shell
