#include "desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <cassert>

#include "desktop/main_thread.hpp"

namespace ostrel::desktop {

bool set_clipboard_text(std::string_view text) {
  assert(on_main_thread());
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return false;
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return false;
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return true;
}

}  // namespace ostrel::desktop
