#pragma once
// The application: GTK on the X11 backend, its main loop, managed state, posting closures to the
// main thread, the windows by label and the exit request.
//
// One App per process, created and run on the main thread, which from then on makes every GTK
// and WebKit call. `post`, `request_exit` and the managed state may be used from any thread; the
// rest asserts the main thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "desktop/color_scheme.hpp"
#include "desktop/managed.hpp"
#include "desktop/pages.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"
#include "runtime/runtime.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace ostrel::desktop {

namespace detail {
struct BridgeHandlers;
}

// The message of an App that finds no display to open.
inline constexpr std::string_view NO_DISPLAY = "Ostrel needs a graphical desktop: no X display could be opened.";

// What the run-event hook sees: the loop is ready (once, first), or something asked to exit.
struct RunEvent {
  enum class Kind { Ready, ExitRequested };
  Kind kind;
  std::optional<int> exit_code;  // ExitRequested: the code asked for
  // ExitRequested: keeps the application running; whoever holds it asks again later.
  void hold_exit() { held = true; }
  bool held = false;
};

class App final : public runtime::MainLoop {
 public:
  // Initialises GTK on the X11 backend; fails with NO_DISPLAY when no display opens. The calling
  // thread becomes the main thread. `pages` serves every window.
  static Result<std::unique_ptr<App>> init(PageSource pages);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ManagedState& state() { return state_; }
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state_.manage(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    return state_.get<T>();
  }

  // Runs `fn` on the main thread, after the closures posted before it. Any thread; never runs
  // `fn` inline. Closures still queued when the App goes are destroyed unrun.
  void post(std::function<void()> fn) override;
  void post_to_main(std::function<void()> fn) { post(std::move(fn)); }
  // A handle that posts like `post` and may outlive the App: once the App is gone it destroys
  // each closure unrun, on the calling thread.
  std::function<void(std::function<void()>)> poster() const;

  // Creates the window `config.label`; fails when a window has that label.
  Result<Window*> create_window(const WindowConfig& config);
  // The window with that label, or null.
  Window* window(std::string_view label) const;
  // Closes and forgets the window.
  void close_window(std::string_view label);
  // Every open window, in label order.
  std::vector<Window*> windows() const;

  // The icon of every window without one of its own.
  void set_default_icon(const TrayImage& icon);

  // The hook sees every event of every window, after the window's own handler, on the main
  // thread.
  void set_window_event_hook(std::function<void(Window&, WindowEvent&)> hook);

  // The hook sees every run event on the main thread.
  void set_run_event_hook(std::function<void(RunEvent&)> hook);

  // Asks the application to exit with `code` (none: 0). The hook may hold the exit back. Any
  // thread; the request is handled on the main thread.
  void request_exit(std::optional<int> code);

  // Runs the loop: the Ready event first, then until an exit request goes through. Returns the
  // exit code.
  int run();

  WebKitWebContext* web_context() const { return context_; }
  // The page-call handlers, for the desktop layer's command bridge.
  detail::BridgeHandlers& bridge_handlers() { return *bridge_; }

 private:
  struct PostQueue;
  App(PageSource pages);
  void handle_exit_request(std::optional<int> code);

  ManagedState state_;
  std::shared_ptr<PostQueue> queue_;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<detail::BridgeHandlers> bridge_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  std::function<void(RunEvent&)> hook_;
  std::function<void(Window&, WindowEvent&)> window_hook_;
  std::optional<int> exit_code_;
  bool running_ = false;
  // Every window's pages follow the desktop's light or dark preference.
  SchemeFollower scheme_;
};

}  // namespace ostrel::desktop
