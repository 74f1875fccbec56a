// The desktop's file choosers against real GTK: run inside tests/support/desktop_session.py. A
// process of its own, whose parent window is never asked to run script: no script context
// lives in this process to be torn down while the choosers run the loop.

#include "desktop/file_chooser.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "page_harness.hpp"

namespace ostrel::desktop {
namespace {

using harness::run_until;

App& app() {
  static std::unique_ptr<App> made = [] {
    auto result = App::init(harness::fixture_pages("default-src 'self'"));
    if (!result) throw std::runtime_error(result.error().message);
    return std::move(*result);
  }();
  return *made;
}

Window& parent_window() {
  WindowConfig config;
  config.label = "main";
  config.page = "index.html";
  config.title = "Ostrel";
  config.width = 480;
  config.height = 360;
  config.visible = true;
  auto window = app().create_window(config);
  if (!window) throw std::runtime_error(window.error().message);
  return **window;
}

// The dialog GTK shows for a chooser where no desktop portal serves it, once it is on screen.
GtkFileChooserDialog* shown_chooser() {
  GtkFileChooserDialog* found = nullptr;
  run_until([&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data))) {
        found = GTK_FILE_CHOOSER_DIALOG(item->data);
      }
    }
    g_list_free(windows);
    return found != nullptr;
  });
  return found;
}

// A picture of the screen in the session's artifacts folder, once `dialog` has been drawn.
void screenshot(GtkFileChooserDialog* dialog, const std::string& name) {
  const char* folder = std::getenv("OSTREL_DESKTOP_ARTIFACTS");
  if (folder == nullptr) return;
  bool drawn = false;
  const gulong handler = g_signal_connect_after(dialog, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                                                  *static_cast<bool*>(flag) = true;
                                                  return FALSE;
                                                }),
                                                &drawn);
  gtk_widget_queue_draw(GTK_WIDGET(dialog));
  run_until([&] { return drawn; });
  g_signal_handler_disconnect(dialog, handler);
  gdk_display_sync(gdk_display_get_default());
  const std::string target = std::string(folder) + "/" + name;
  const char* argv[] = {"import", "-window", "root", target.c_str(), nullptr};
  g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
               nullptr, nullptr);
}

class FileChooserTest : public ::testing::Test {
 protected:
  FileChooserTest() {
    std::ofstream(folder / "a.txt") << "a";
    std::ofstream(folder / "b.txt") << "b";
  }
  ~FileChooserTest() override {
    app().close_window("main");
    std::filesystem::remove_all(folder);
  }

  const std::filesystem::path folder = [] {
    gchar* made = g_dir_make_tmp("ostrel-chooser-XXXXXX", nullptr);
    std::filesystem::path path = made != nullptr ? made : "/nonexistent";
    g_free(made);
    return path;
  }();
  std::vector<Chosen> answers;
  std::function<void(Chosen)> record = [this](Chosen chosen) { answers.push_back(std::move(chosen)); };
};

TEST_F(FileChooserTest, showsAModalLocalChooserOverItsParentAndAnswersFromTheLoop) {
  Window& parent = parent_window();
  show_file_chooser(app(), {"Send files", "main", ChooserKind::Files, folder}, record);
  // Shown, not run: the call came back before anyone answered.
  EXPECT_TRUE(answers.empty());
  GtkFileChooserDialog* dialog = shown_chooser();
  ASSERT_NE(dialog, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Send files");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), parent.gtk_window());
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_TRUE(gtk_file_chooser_get_local_only(chooser));
  ASSERT_TRUE(run_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(chooser);
    const bool there = current != nullptr && folder == current;
    g_free(current);
    return there;
  }));
  // Drawn first: the view selects its first row when it takes the focus.
  screenshot(dialog, "send-files.png");
  // The listing loads in the background; the file is selected once it is there.
  for (const char* name : {"b.txt"}) {
    ASSERT_TRUE(run_until([&] {
      gtk_file_chooser_select_filename(chooser, (folder / name).c_str());
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      const bool selected = g_slist_find_custom(names, (folder / name).c_str(), [](const void* a, const void* b) {
                              return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b));
                            }) != nullptr;
      g_slist_free_full(names, g_free);
      return selected;
    })) << name;
  }
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], (std::vector{folder / "b.txt"}));
}

TEST_F(FileChooserTest, aFolderChooserClosedWithoutAChoiceAnswersNothing) {
  parent_window();
  show_file_chooser(app(), {"Send a folder", "main", ChooserKind::Folder, std::nullopt}, record);
  GtkFileChooserDialog* dialog = shown_chooser();
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Send a folder");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  screenshot(dialog, "send-a-folder.png");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
  EXPECT_EQ(answers[0], std::nullopt);
}

}  // namespace
}  // namespace ostrel::desktop
