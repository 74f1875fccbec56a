#pragma once
// Files dragged from another program onto a window, for tests run inside
// tests/support/desktop_session.py: the drag helper tests/support/drag_source.py as a file
// manager stand-in, and the pointer moved with xdotool. Needs OSTREL_SOURCE_DIR.

#include <gtest/gtest.h>
#include <gio/gio.h>

#include <string>
#include <vector>

#include "desktop/placement.hpp"
#include "support/main_loop.hpp"

namespace ostrel::testing {

// A file manager's drag: tests/support/drag_source.py offering `uris`, until destroyed.
class DragSource {
 public:
  DragSource(int x, int y, const std::vector<std::string>& uris) {
    std::vector<const char*> argv = {"/usr/bin/python3", SOURCE_SCRIPT.c_str()};
    const std::string at_x = std::to_string(x), at_y = std::to_string(y);
    argv.push_back(at_x.c_str());
    argv.push_back(at_y.c_str());
    for (const auto& uri : uris) argv.push_back(uri.c_str());
    argv.push_back(nullptr);
    process_ = g_subprocess_newv(argv.data(),
                                 static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                 nullptr);
    out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    EXPECT_EQ(next_line(), "ready");
  }
  ~DragSource() {
    g_output_stream_close(g_subprocess_get_stdin_pipe(process_), nullptr, nullptr);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(out_);
    g_object_unref(process_);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // The next line it prints, read while the main loop runs.
  std::string next_line() {
    struct Line {
      bool done = false;
      std::string text;
    } line;
    g_data_input_stream_read_line_async(
        out_, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* l = static_cast<Line*>(data);
          char* text = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
          l->text = text != nullptr ? text : "(end)";
          g_free(text);
          l->done = true;
        },
        &line);
    EXPECT_TRUE(run_main_loop_until([&] { return line.done; }));
    return line.text;
  }

 private:
  inline static const std::string SOURCE_SCRIPT = std::string(OSTREL_SOURCE_DIR) + "/tests/support/drag_source.py";
  GSubprocess* process_ = nullptr;
  GDataInputStream* out_ = nullptr;
};

// Runs xdotool, then lets the main loop answer what the move brought.
inline void xdotool(const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>("xdotool")};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  gint status = 0;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                           &status, nullptr));
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Presses the primary button at `from` and moves in steps to `to`, holding it.
inline void drag_to(desktop::Point from, desktop::Point to) {
  xdotool({"mousemove", std::to_string(from.x), std::to_string(from.y)});
  xdotool({"mousedown", "1"});
  constexpr int STEPS = 12;
  for (int i = 1; i <= STEPS; ++i) {
    xdotool({"mousemove", std::to_string(from.x + (to.x - from.x) * i / STEPS),
             std::to_string(from.y + (to.y - from.y) * i / STEPS)});
  }
  xdotool({"mousemove", std::to_string(to.x + 2), std::to_string(to.y + 2)});
}

// Lets go of the button where the pointer is.
inline void release() { xdotool({"mouseup", "1"}); }

// Presses the primary button at `from`, moves in steps to `to` and lets go there.
inline void drag(desktop::Point from, desktop::Point to) {
  drag_to(from, to);
  release();
}

}  // namespace ostrel::testing
