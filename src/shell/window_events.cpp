/*
 * Passes one window event on to shared state; a missing Drafts or NativeDrop simply means nothing
 * is done.
 */
#include "shell/window_events.hpp"

#include "app/native_drop.hpp"
#include "app/state.hpp"
#include "shell/context.hpp"

namespace ostrel::shell {

void on_window_event(desktop::App& app, desktop::Window& window, desktop::WindowEvent& event) {
  using Kind = desktop::WindowEvent::Kind;
  // A window that loses focus and is then destroyed gets here twice with the same label.
  if (event.kind == Kind::Destroyed || event.kind == Kind::FocusLost) {
    if (auto drafts = app.get<app::Drafts>()) app::remove_draft(*drafts, window.label());
  }
  // Drops on other windows are theirs to handle.
  if (event.kind == Kind::Dropped && window.label() == MAIN_WINDOW) {
    if (auto drop = app.get<app::NativeDrop>()) app::store_native_drop(*drop, event.paths);
  }
}

}  // namespace ostrel::shell
