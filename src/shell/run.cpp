/*
 * Brings the tray application up in a fixed order and then hands the main thread to the event
 * loop. The context comes first, then the claim to be the running instance, so a second start
 * hands over before it opens a display or a window. Shared services and handlers are registered
 * before the main window is created. The loop's Ready event runs setup, and later events go to the
 * exit hook, which may start the drain on the runtime.
 */
#include "shell/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app/commands.hpp"
#include "app/dialogs.hpp"
#include "app/file_launcher.hpp"
#include "app/native_drop.hpp"
#include "app/state.hpp"
#include "desktop/app.hpp"
#include "desktop/app_handle.hpp"
#include "desktop/message_box.hpp"
#include "desktop/signals.hpp"
#include "desktop/single_instance.hpp"
#include "shell/access.hpp"
#include "shell/context.hpp"
#include "shell/lifecycle.hpp"
#include "shell/seams.hpp"
#include "shell/state.hpp"
#include "shell/window_events.hpp"

namespace ostrel::shell {

namespace {

constexpr std::size_t CONTEXT_STACK = 8 * 1024 * 1024;

// Ends the process at once with `code`. Threads of the runtime are not joined: an abandoned
// blocking job (a hash of a large file) must not keep the process past the drain's limit.
[[noreturn]] void end_process(int code) {
  // _exit does not flush the standard streams, so buffered output would be lost without these
  // calls.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(code);
}

[[noreturn]] void fail_start(std::string_view line) {
  // The precision bounds the print, since a string_view need not end in a null character.
  std::fprintf(stderr, "ostrel: %.*s\n", static_cast<int>(line.size()), line.data());
  end_process(EXIT_SETUP_FAILED);
}

// Builds the context on a thread of its own with an 8 MiB stack, as its tables are large.
AppContext context_on_large_stack(const desktop::AssetTable& assets) {
  // Lives on this function's stack while the new thread reads and fills it, so the join must come
  // before the result is used or the function returns.
  struct Job {
    const desktop::AssetTable* assets;
    std::optional<AppContext> context;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, CONTEXT_STACK) != 0 ||
      pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            auto* j = static_cast<Job*>(p);
            j->context = generate_context(*j->assets);
            return nullptr;
          },
          &job) != 0) {
    fail_start("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) fail_start("building the application context failed");
  return std::move(*job.context);
}

}  // namespace

int run(std::vector<std::string> arguments, const desktop::AssetTable& assets) {
  const AppContext context = context_on_large_stack(assets);

  std::error_code ec;
  // With the error code passed in, an unreadable working directory gives an empty path rather than
  // an exception.
  desktop::HandOver hand_over{std::move(arguments), std::filesystem::current_path(ec).string()};
  auto instance = desktop::SingleInstance::acquire(context.identity.identifier, hand_over);
  if (!instance) {
    std::fprintf(stderr, "ostrel: %s\n", instance.error().describe().c_str());
    return EXIT_NO_DISPLAY;
  }
  if (std::holds_alternative<desktop::SingleInstance::HandedOver>(*instance)) return 0;
  // Held in a local for the rest of the run, because later hand-overs arrive through it.
  auto guard = std::move(std::get<std::unique_ptr<desktop::SingleInstance>>(*instance));

  auto app_made = desktop::App::init(context.page_source());
  if (!app_made) {
    std::fprintf(stderr, "ostrel: %s\n", app_made.error().message.c_str());
    return EXIT_NO_DISPLAY;
  }
  desktop::App& app = **app_made;
  serve_window_operations(app, AccessTable::standard(), std::string(context.identity.version));
  app.manage(app::system_clipboard(app));
  app.manage(std::make_shared<app::NativeDrop>());
  app.manage(std::make_shared<app::Drafts>());
  app.manage(app::system_launcher(app));
  // The windows as the commands reach them from their tasks (closing a removed friend's).
  app.manage(desktop::app_handle(app));
  app.manage(app::system_dialogs(app));
  app.set_window_event_hook([&app](desktop::Window& window, desktop::WindowEvent& event) {
    on_window_event(app, window, event);
  });
  desktop::set_call_handler(app, [&app](desktop::PageCall& call, desktop::PageResponder& respond) {
    return app::invoke_handler(app, call, respond);
  });
  if (context.default_icon) app.set_default_icon(*context.default_icon);
  if (auto main = app.create_window(context.main_window); !main) {
    desktop::message_box("Ostrel couldn't start", main.error().message, desktop::MessageIcon::Error);
    return 0;
  }
  // Listening starts once the main window exists, as a second start does nothing but bring that
  // window forward.
  guard->listen([&app](desktop::HandOver) { on_second_instance(app); });
  desktop::exit_on_termination_signals(app);

  runtime::Runtime runtime;
  app.manage(std::make_shared<app::TaskExecutor>(runtime.executor()));
  // The hooks below keep references to this local and to the runtime; they stay valid because the
  // function never returns once the loop has been entered.
  Shell shell{app, runtime, context};
  app.set_run_event_hook([&shell](desktop::RunEvent& event) {
    if (event.kind == desktop::RunEvent::Kind::Ready) {
      // A failed setup ends the process here with EXIT_SETUP_FAILED, without going through the
      // drain.
      if (auto done = setup(shell); !done) fail_start(done.error().describe());
      return;
    }
    on_run_event(shell.app.state(), event, [&shell](std::optional<int> code, std::shared_ptr<model::Core> core) {
      // Both closures post to the main thread, in this order: the widgets are saved before the
      // final exit request is handled.
      DrainEnd end{
          .save_widgets = [&shell] { shell.app.post([&shell] { save_widgets(shell.app); }); },
          .request_exit = [&shell](int exit_code) { shell.app.request_exit(exit_code); },
      };
      // Read in a statement of its own: core is moved away in the next one, and the temporary lock
      // is released at the semicolon, before the drain takes the same lock.
      runtime::Clock& clock = *core->lock()->clock;
      runtime::spawn_detached(shell.runtime.executor(),
                              shutdown(shell.app.get<Background>(), code, std::move(core), clock, std::move(end)));
    });
  });
  // Ending here skips the destructors of the locals, so the runtime is not torn down and its
  // threads are not waited for.
  end_process(app.run());
}

}  // namespace ostrel::shell
