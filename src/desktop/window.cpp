/*
 * Wraps a GTK top-level window and the web view inside it, and turns their signals into
 * WindowEvent values. The constructor builds both widgets, connects the callbacks and only then
 * loads the page; the destructor undoes this in a fixed order. Close requests, focus changes and
 * drops all go through `dispatch`, which runs the window's own handler and then the App's on the
 * same event. Button signals raise no event: they keep `held_` current, which `start_dragging`
 * needs.
 */
#include "desktop/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cassert>

#include "desktop/drops.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/pages.hpp"

namespace ostrel::desktop {

Window::Window(WebKitWebContext* context, const WindowConfig& config, const std::function<void(Window&)>& before_load)
    : label_(config.label), maximizable_(config.maximizable) {
  assert(on_main_thread());
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);  // the Window owns it until its destructor destroys it
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, config.title.c_str());
  gtk_window_set_default_size(w, config.width, config.height);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_resizable(w, config.resizable);
  if (config.centered) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = config.min_size->first;
    hints.min_height = config.min_size->second;
    gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }

  // Each view has a content manager of its own, so scripts and message handlers given to one
  // window never reach another.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, nullptr));
  // The view holds its own reference to the manager, so the one from its creation is given up
  // here.
  g_object_unref(content);
  apply_page_settings(view_);
  // GDK takes channels from 0 to 1, so a byte of 255 becomes 1.0 and 51 becomes 0.2.
  const GdkRGBA background{config.background.red / 255.0, config.background.green / 255.0,
                           config.background.blue / 255.0, config.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  confine_to_pages(view_);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  detail::watch_drops(view_, [this](WindowEvent& event) { dispatch(event); });

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  // Connected before the window can be shown, because showing a top-level realizes it and
  // `on_realize` needs the GDK window that this creates.
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button), this);
  // Runs once the view exists but before any load, so scripts it adds are in place for the first
  // page.
  if (before_load) before_load(*this);

  // The page learns which window it is in from its query.
  char* label = g_uri_escape_string(config.label.c_str(), nullptr, FALSE);
  webkit_web_view_load_uri(view_, (page_uri(config.page) + "?label=" + label).c_str());
  g_free(label);
  // Showing a top-level does not show its children, so the view is shown even in a hidden window;
  // `show` then needs to handle only the window.
  gtk_widget_show(GTK_WIDGET(view_));
  if (config.visible) gtk_widget_show(window_);
}

Window::~Window() {
  assert(on_main_thread());
  link_.reset();  // calls still open are dropped from here on
  // Matches every handler connected with `this` as its data. Disconnecting first means that
  // destroying the widgets below cannot call back into a half-destroyed object.
  g_signal_handlers_disconnect_by_data(window_, this);
  detail::unwatch_drops(view_);
  g_signal_handlers_disconnect_by_data(view_, this);
  // Handlers hear of the destruction while both widgets still exist, but after the bridge link is
  // gone.
  WindowEvent event{WindowEvent::Kind::Destroyed};
  dispatch(event);
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

GtkWindow* Window::gtk_window() const { return GTK_WINDOW(window_); }

void Window::show() {
  assert(on_main_thread());
  gtk_widget_show(window_);
}

void Window::hide() {
  assert(on_main_thread());
  gtk_widget_hide(window_);
}

void Window::focus() {
  assert(on_main_thread());
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::unminimize() {
  assert(on_main_thread());
  gtk_window_deiconify(GTK_WINDOW(window_));
}

bool Window::is_visible() const {
  assert(on_main_thread());
  return gtk_widget_get_visible(window_);
}

bool Window::is_minimized() const {
  assert(on_main_thread());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // There is no GDK window until the widget is realized; until then the answer is false.
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

bool Window::has_focus() const {
  assert(on_main_thread());
  return gtk_window_is_active(GTK_WINDOW(window_));
}

void Window::minimize() {
  assert(on_main_thread());
  gtk_window_iconify(GTK_WINDOW(window_));
}

void Window::set_always_on_top(bool on) {
  assert(on_main_thread());
  gtk_window_set_keep_above(GTK_WINDOW(window_), on);
}

bool Window::start_dragging() {
  assert(on_main_thread());
  if (!held_) return false;
  // The window manager continues the user's own press, so it gets that press's button, root
  // position and timestamp.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(held_->button), held_->root_x, held_->root_y,
                             held_->time);
  held_.reset();  // the window manager has the pointer now and sees the release itself
  return true;
}

bool Window::request_close() {
  assert(on_main_thread());
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  dispatch(event);
  return !event.prevent_close;
}

void Window::set_event_handler(std::function<void(WindowEvent&)> handler) {
  assert(on_main_thread());
  handler_ = std::move(handler);
}

void Window::set_app_handler(std::function<void(Window&, WindowEvent&)> handler) {
  assert(on_main_thread());
  app_handler_ = std::move(handler);
}

// Both handlers get the same event by reference, so the App's sees a `prevent_close` set by the
// window's own and has the last word on it.
void Window::dispatch(WindowEvent& event) {
  if (handler_) handler_(event);
  if (app_handler_) app_handler_(*this, event);
}

int Window::on_delete(GtkWidget*, void*, Window* self) {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  self->dispatch(event);
  // TRUE stops GTK's default response to a close request, which is to destroy the window.
  return event.prevent_close ? TRUE : FALSE;
}

int Window::on_focus_in(GtkWidget*, void*, Window* self) {
  WindowEvent event{WindowEvent::Kind::FocusGained};
  self->dispatch(event);
  return FALSE;
}

int Window::on_focus_out(GtkWidget*, void*, Window* self) {
  WindowEvent event{WindowEvent::Kind::FocusLost};
  self->dispatch(event);
  return FALSE;
}

int Window::on_button(GtkWidget*, void* data, Window* self) {
  const auto* event = static_cast<const GdkEventButton*>(data);
  // A double click also delivers GDK_2BUTTON_PRESS, which matches neither branch and leaves the
  // stored press alone. Releasing any button clears it, even while another is still down.
  if (event->type == GDK_BUTTON_PRESS) {
    self->held_ = Press{event->button, static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time};
  } else if (event->type == GDK_BUTTON_RELEASE) {
    self->held_.reset();
  }
  return FALSE;  // the page sees every press and release as well
}

void Window::on_realize(GtkWidget* widget, Window* self) {
  // GTK 3 has no switch for maximizing; the window manager is told not to offer it.
  if (!self->maximizable_) {
    // With GDK_FUNC_ALL set, the other bits name functions to take away, so this mask means
    // everything except maximizing.
    gdk_window_set_functions(gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
  }
}

}  // namespace ostrel::desktop
