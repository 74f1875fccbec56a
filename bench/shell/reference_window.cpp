// The reference of bench_startup: the least a GTK + WebKitGTK program does to show one page from
// a custom scheme in a window of the main window's size and place.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

// The styles are inline and the page names no other file, so one answer from serve is all it
// needs.
constexpr const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Reference</title></head>"
    "<body style=\"margin:0;background:#faf8ff;display:flex;align-items:center;justify-content:center;"
    "height:100vh;font-family:sans-serif\"><h1 style=\"color:#8144c2;font-size:32px\">Ostrel</h1></body></html>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  // The stream gets no destroy function and doesn't copy the bytes; PAGE is static, so they
  // outlive every request.
  GInputStream* stream = g_memory_input_stream_new_from_data(PAGE, static_cast<gssize>(std::strlen(PAGE)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(PAGE)), "text/html");
  // The request holds its own reference to the stream until it has been read, so this drops only
  // ours.
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before gtk_init, which opens the display; without an X server, gtk_init ends the
  // program.
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "reference", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 392, 568);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  // A view's context can be set only at construction, and the "reference" scheme exists only in
  // this one.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  // This only starts the load; serve answers once gtk_main runs the loop.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "reference://app/index.html");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}
