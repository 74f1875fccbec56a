#pragma once
// Timing page calls through the command bridge, for benchmarks of commands against the bridge's
// own cost. The reference is `echo_command`: it answers at once, on the main thread, with the
// call's arguments, so the time of N sequential echo calls is the bridge's round trip alone
// (posting the message, the main-thread hop of the answer, serialising both ways).
//
//   desktop::set_call_handler(app, with_echo(router));
//   auto echo = time_sequential_calls(view, "echo", "{}", 1000);
//   auto snapshot = time_sequential_calls(view, "snapshot", "{}", 1000);
//   ratio = snapshot->total / echo->total;

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/bridge.hpp"

namespace ostrel::bench {

// The reference command "echo": answers with its arguments.
inline bool echo_command(desktop::PageCall& call, desktop::PageResponder& respond) {
  if (call.command != "echo") return false;
  respond(std::move(call.args));
  return true;
}

// `handler` with "echo" in front of it.
inline desktop::CallHandler with_echo(desktop::CallHandler handler) {
  return [handler = std::move(handler)](desktop::PageCall& call, desktop::PageResponder& respond) {
    return echo_command(call, respond) || (handler && handler(call, respond));
  };
}

struct CallTimes {
  double total_ms = 0;  // all calls, as the page saw them
  double p99_ms = 0;    // the 99th percentile of one call
};

// The page's loop of calls, once started: `times` is set when `done`.
struct RunningCalls {
  bool done = false;
  std::optional<CallTimes> times;  // nothing when a call was rejected
};

// Starts `count` calls of `command` with `args` (a JSON object's text) in the page of `view`,
// each after the answer to the one before, timed by the page; they run while the main loop does.
inline std::shared_ptr<RunningCalls> start_sequential_calls(WebKitWebView* view, std::string_view command,
                                                            std::string_view args, int count) {
  const std::string body = "const name = " + json::dump_compact_replacing(json::Json(std::string(command))) +
                           ", args = " + std::string(args) + ", times = [];\n" +
                           "for (let i = 0; i < " + std::to_string(count) + "; ++i) {\n"
                           "  const start = performance.now();\n"
                           "  await ostrelNative.invoke(name, args);\n"
                           "  times.push(performance.now() - start);\n"
                           "}\n"
                           "times.sort((a, b) => a - b);\n"
                           "return [times.reduce((a, b) => a + b, 0), times[Math.floor(times.length * 0.99)]];";
  auto running = std::make_shared<RunningCalls>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<RunningCalls>> owned(static_cast<std::shared_ptr<RunningCalls>*>(data));
        RunningCalls& r = **owned;
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) {
          JSCValue* total = jsc_value_object_get_property_at_index(value, 0);
          JSCValue* p99 = jsc_value_object_get_property_at_index(value, 1);
          r.times = CallTimes{jsc_value_to_double(total), jsc_value_to_double(p99)};
          g_object_unref(total);
          g_object_unref(p99);
          g_object_unref(value);
        } else {
          g_error_free(error);
        }
        r.done = true;
      },
      new std::shared_ptr<RunningCalls>(running));
  return running;
}

// Runs the main loop until the calls are done, a minute at most; their times, or nothing.
inline std::optional<CallTimes> finish_calls(const RunningCalls& running) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!running.done && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
  return running.times;
}

// Both at once: the page's `count` sequential calls, and their times.
inline std::optional<CallTimes> time_sequential_calls(WebKitWebView* view, std::string_view command,
                                                      std::string_view args, int count) {
  return finish_calls(*start_sequential_calls(view, command, args, count));
}

}  // namespace ostrel::bench
