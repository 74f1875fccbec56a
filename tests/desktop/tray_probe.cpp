// A tray icon in a GTK main loop, driven by tests/desktop/tray_test.py.
//
// Every handler prints one line on standard output ("activate 12 34 main"), where "main" says
// that it ran on the thread running the GTK loop. Lines on standard input work the tray:
// "tooltip <text>", "status attention", "status active", "icon", "popup <x> <y>" and "ping"
// (answered with "pong"); the end of input ends the program.

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "desktop/tray.hpp"
#include "desktop/tray_icon.hpp"

namespace {

using namespace ostrel::desktop;

std::thread::id gtk_thread;

const char* thread_name() { return std::this_thread::get_id() == gtk_thread ? "main" : "other"; }

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void run(Tray& tray, const std::string& command) {
  if (command.starts_with("tooltip ")) {
    tray.set_tooltip(command.substr(8));
  } else if (command == "status attention") {
    tray.set_status(TrayStatus::NeedsAttention);
  } else if (command == "status active") {
    tray.set_status(TrayStatus::Active);
  } else if (command == "icon") {
    if (!tray.set_icon(draw_tray_icon(32))) say("icon refused");
  } else if (command.starts_with("popup ")) {
    int x = 0;
    int y = 0;
    std::sscanf(command.c_str(), "popup %d %d", &x, &y);
    tray.popup_menu(x, y);
  } else if (command == "ping") {
    say("pong");
    return;
  } else {
    say("unknown " + command);
    return;
  }
  say("done " + command);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer tray) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_free(line);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string command(line, length);
  g_free(line);
  while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
  run(*static_cast<Tray*>(tray), command);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "tray_probe: no display\n");
    return 2;
  }
  gtk_thread = std::this_thread::get_id();
  TrayConfig config{"emberquail", "Ostrel", "Ostrel", draw_tray_icon(), {{"open", "Open Ostrel"}, {"quit", "Quit"}}};
  TrayHandlers handlers{
      [](std::int32_t x, std::int32_t y) { say("activate " + std::to_string(x) + " " + std::to_string(y) + " " + thread_name()); },
      [](std::int32_t x, std::int32_t y) { say("context-menu " + std::to_string(x) + " " + std::to_string(y) + " " + thread_name()); },
      [](std::string_view id) { say("menu " + std::string(id) + " " + thread_name()); },
  };
  auto tray = Tray::create(std::move(config), std::move(handlers));
  if (!tray) {
    std::fprintf(stderr, "tray_probe: %s\n", tray.error().describe().c_str());
    return 1;
  }
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, tray->get());
  say("ready");
  gtk_main();
  g_io_channel_unref(input);
  tray->reset();
  return 0;
}
