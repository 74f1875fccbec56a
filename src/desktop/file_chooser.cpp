#include "desktop/file_chooser.hpp"

#include <gtk/gtk.h>

#include <cassert>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/main_thread.hpp"

namespace ostrel::desktop {

namespace {

// What an open chooser waits to hand back; freed with the chooser.
struct OpenChooser {
  std::function<void(Chosen)> answer;
};

// The local paths of the choice; a file without one (which local-only choosers should never
// give) is left out rather than sent as an empty path.
std::vector<std::filesystem::path> chosen_paths(GtkFileChooser* chooser) {
  std::vector<std::filesystem::path> paths;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* item = files; item != nullptr; item = item->next) {
    if (char* path = g_file_get_path(G_FILE(item->data)); path != nullptr) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return paths;
}

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* open = static_cast<OpenChooser*>(data);
  Chosen chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
    if (!paths.empty()) chosen = std::move(paths);
  }
  // The answer may outlive the chooser, which frees `open` when the last reference goes.
  auto answer = std::move(open->answer);
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
  if (answer) answer(std::move(chosen));
}

}  // namespace

void show_file_chooser(App& app, const ChooserRequest& request, std::function<void(Chosen)> answer) {
  assert(on_main_thread());
  Window* parent = app.window(request.parent);
  const bool folder = request.kind == ChooserKind::Folder;
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      request.title.c_str(), parent != nullptr ? parent->gtk_window() : nullptr,
      folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_local_only(as_chooser, TRUE);
  gtk_file_chooser_set_select_multiple(as_chooser, folder ? FALSE : TRUE);
  if (request.start_folder) gtk_file_chooser_set_current_folder(as_chooser, request.start_folder->c_str());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(on_response), new OpenChooser{std::move(answer)},
      [](gpointer data, GClosure*) { delete static_cast<OpenChooser*>(data); }, GConnectFlags(0));
  // Shown, not run: the main loop goes on serving windows and calls while the chooser is open.
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace ostrel::desktop
