/*
 * Launches the default application for a URI through GIO and turns a failure into an error that
 * carries GIO's message.
 */
#include "desktop/open_uri.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cassert>
#include <string>

#include "desktop/main_thread.hpp"

namespace ostrel::desktop {

Status open_uri(std::string_view uri) {
  assert(on_main_thread());
  const std::string text(uri);
  GdkDisplay* display = gdk_display_get_default();
  // The context ties the launch to the display; without a display GIO accepts null. It is owned
  // here and released below, unlike the display.
  GAppLaunchContext* context =
      display != nullptr ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
  GError* error = nullptr;
  const gboolean opened = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
  if (context != nullptr) g_object_unref(context);
  if (opened) return {};
  std::string message = error != nullptr ? error->message : "no application opens this link";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace ostrel::desktop
