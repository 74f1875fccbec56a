/*
 * Builds a GTK message dialog, runs it in a nested main loop until the user answers or closes it,
 * then destroys it.
 */
#include "desktop/message_box.hpp"

#include <gtk/gtk.h>

#include <cassert>
#include <string>

#include "desktop/main_thread.hpp"

namespace ostrel::desktop {

void message_box(std::string_view title, std::string_view text, MessageIcon icon) {
  assert(on_main_thread());
  const GtkMessageType type = icon == MessageIcon::Error     ? GTK_MESSAGE_ERROR
                              : icon == MessageIcon::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
  // The text goes in as a format argument, never as the format itself.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                             std::string(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  // Other GTK events are still handled during this call. The response is not read, since OK and
  // closing the box mean the same here.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace ostrel::desktop
