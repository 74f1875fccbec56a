#pragma once
// Helpers for tests that drive real WebKitGTK views in process: the embedded fixture pages,
// running the main loop until something holds, and running script in a page.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "desktop/assets.hpp"
#include "desktop/pages.hpp"
#include "support/main_loop.hpp"

namespace ostrel::desktop::harness {

// The folder the test embeds, served under `policy`.
inline PageSource fixture_pages(std::string policy) {
  return PageSource{
      .read = [](std::string_view path) { return read_asset(embedded_assets(), path); },
      .script_sources =
          [](std::string_view) {
            return std::vector<std::string>(embedded_assets().scripts.begin(), embedded_assets().scripts.end());
          },
      .policy = std::move(policy),
  };
}

// Runs the main loop until `done` holds; the bound only stops a broken test.
template <class F>
bool run_until(F done) {
  return ostrel::testing::run_main_loop_until(done);
}

struct ScriptAnswer {
  bool done = false;
  std::string text;
};

inline void take_answer(ScriptAnswer& answer, JSCValue* value, GError* error, bool as_json) {
  if (value != nullptr) {
    char* text = as_json ? jsc_value_to_json(value, 0) : jsc_value_to_string(value);
    answer.text = text == nullptr ? "undefined" : text;
    g_free(text);
    g_object_unref(value);
  } else {
    answer.text = std::string("error: ") + error->message;
    g_error_free(error);
  }
  answer.done = true;
}

// The page's answer to `script`, as text.
inline std::string evaluate(WebKitWebView* view, const std::string& script) {
  ScriptAnswer answer;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        take_answer(*static_cast<ScriptAnswer*>(data), value, error, false);
      },
      &answer);
  EXPECT_TRUE(run_until([&] { return answer.done; }));
  return answer.text;
}

// The JSON of what the async function `body` returns, once its promise settles. The page writes
// the text itself: a value handed back as an object would arrive with its members reordered.
inline std::string await_json(WebKitWebView* view, const std::string& body) {
  ScriptAnswer answer;
  const std::string stringified = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, stringified.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        take_answer(*static_cast<ScriptAnswer*>(data), value, error, false);
      },
      &answer);
  EXPECT_TRUE(run_until([&] { return answer.done; }));
  return answer.text;
}

// A window of `app` showing `page`, once the page has loaded.
inline Window& open_page(App& app, const std::string& label, const std::string& page) {
  WindowConfig config;
  config.label = label;
  config.page = page;
  config.title = label;
  config.width = 320;
  config.height = 240;
  auto window = app.create_window(config);
  EXPECT_TRUE(window) << window.error().message;
  WebKitWebView* view = (*window)->web_view();
  EXPECT_TRUE(run_until([&] {
    return !webkit_web_view_is_loading(view) && evaluate(view, "document.readyState") == "complete";
  }));
  return **window;
}

}  // namespace ostrel::desktop::harness
