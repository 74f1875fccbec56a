/*
 * Forwards AppHandle calls to an App, its windows and the desktop layer's free functions. Windows
 * are looked up by label on each call and no pointer is kept, so a window closed in between shows
 * up as an error or as false. post() and state() work from any thread, while the calls that look
 * up a window assert the main thread inside App.
 */
#include "desktop/app_handle.hpp"

#include <gtk/gtk.h>

#include <cassert>

#include "desktop/app.hpp"
#include "desktop/bridge.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/placement.hpp"

namespace ostrel::desktop {

namespace {

constexpr std::string_view NO_WINDOW = "There is no such window.";

class RealAppHandle final : public AppHandle {
 public:
  explicit RealAppHandle(App& app) : app_(app) {}

  void post(std::function<void()> fn) override { app_.post(std::move(fn)); }
  ManagedState& state() override { return app_.state(); }

  Status emit_all(std::string_view name, const json::Json& payload) override {
    // The qualifier is needed: a plain emit_all would find this member, not the free function.
    return desktop::emit_all(app_, name, payload);
  }
  Status emit_to(std::string_view label, std::string_view name, const json::Json& payload) override {
    return desktop::emit_to(app_, label, name, payload);
  }

  bool has_window(std::string_view label) override { return app_.window(label) != nullptr; }

  // A missing window is an error, so false always means an open window without focus.
  Result<bool> has_focus(std::string_view label) override {
    Window* window = app_.window(label);
    if (window == nullptr) return fail(std::string(NO_WINDOW));
    return window->has_focus();
  }

  Status request_attention(std::string_view label) override {
    assert(on_main_thread());
    Window* window = app_.window(label);
    if (window == nullptr) return fail(std::string(NO_WINDOW));
    // The urgency hint is the informational request: the window manager marks the taskbar entry
    // until the window is activated, and leaves the active window alone.
    gtk_window_set_urgency_hint(window->gtk_window(), TRUE);
    return {};
  }

  Status show_attention(std::string_view label, std::string text) override {
    Window* window = app_.window(label);
    if (window == nullptr) return fail(std::string(NO_WINDOW));
    desktop::show_attention(app_, *window, std::move(text));
    return {};
  }

  void show_window(std::string_view label) override { desktop::show_main_window(app_, label); }
  // An unknown label does nothing, so closing twice is harmless.
  void close_window(std::string_view label) override { app_.close_window(label); }

 private:
  // Not owned: the App must outlive every use of the handle, unlike the closure from
  // App::poster().
  App& app_;
};

}  // namespace

std::shared_ptr<AppHandle> app_handle(App& app) { return std::make_shared<RealAppHandle>(app); }

}  // namespace ostrel::desktop
