#include "desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <cassert>
#include <memory>
#include <utility>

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

namespace {

using TextDone = std::function<void(std::optional<std::string>)>;

void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  std::unique_ptr<TextDone> done(static_cast<TextDone*>(data));
  // Nothing may unwind into GTK.
  try {
    (*done)(text != nullptr ? std::optional<std::string>(text) : std::nullopt);
  } catch (...) {
  }
}

using ContentsDone = std::function<void(std::optional<Bytes>)>;

void on_clipboard_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
  std::unique_ptr<ContentsDone> done(static_cast<ContentsDone*>(user));
  const gint length = data != nullptr ? gtk_selection_data_get_length(data) : -1;
  const guchar* bytes = length > 0 ? gtk_selection_data_get_data(data) : nullptr;
  // Nothing may unwind into GTK.
  try {
    if (length < 0) {
      (*done)(std::nullopt);
    } else {
      (*done)(bytes != nullptr ? Bytes(bytes, bytes + length) : Bytes());
    }
  } catch (...) {
  }
}

// A request for one target, waiting for the list of targets the owner offers.
struct ContentsRequest {
  GdkAtom target;
  ContentsDone done;
};

void on_clipboard_targets(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer user) {
  std::unique_ptr<ContentsRequest> request(static_cast<ContentsRequest*>(user));
  // Some owners answer every target with the one thing they hold, so only an offered target is
  // asked for. An owner that lists no targets at all is asked all the same.
  bool offered = count <= 0;
  for (gint i = 0; i < count && !offered; ++i) offered = targets[i] == request->target;
  if (!offered) {
    try {
      request->done(std::nullopt);
    } catch (...) {
    }
    return;
  }
  gtk_clipboard_request_contents(clipboard, request->target, on_clipboard_contents,
                                 new ContentsDone(std::move(request->done)));
}

}  // namespace

void request_clipboard_text(TextDone done) {
  assert(on_main_thread());
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard =
      display != nullptr ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (clipboard == nullptr) return done(std::nullopt);
  // gtk_clipboard_request_text, not the wait_for variant, which spins a nested main loop.
  gtk_clipboard_request_text(clipboard, on_clipboard_text, new TextDone(std::move(done)));
}

void request_clipboard_contents(const std::string& target, ContentsDone done) {
  assert(on_main_thread());
  GdkDisplay* display = gdk_display_get_default();
  GtkClipboard* clipboard =
      display != nullptr ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
  if (clipboard == nullptr) return done(std::nullopt);
  // GTK keeps each request until it calls back, which frees it.
  gtk_clipboard_request_targets(clipboard, on_clipboard_targets,
                                new ContentsRequest{gdk_atom_intern(target.c_str(), FALSE), std::move(done)});
}

}  // namespace ostrel::desktop
