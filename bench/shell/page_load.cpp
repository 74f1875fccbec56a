// bench_page_load: the cold start of the main window's page in WebKitGTK, from the start of its
// load to its first frame with the page module's content, against an empty page served by the
// same scheme with the same policy, alternately in one run. Both views get the windows' page
// settings. Each round gets a new web context, so a new web process. Run it in a desktop
// (scripts/bench starts one).

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets.hpp"
#include "desktop/pages.hpp"
#include "shell/context.hpp"

namespace {

using namespace ostrel;

constexpr std::string_view EMPTY_PAGE = "/empty.html";
constexpr std::string_view EMPTY_HTML = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Empty</title></head><body></body></html>";

// Reports the first frame drawn after the page has content: at once for a page without #app,
// else once #app has its first child. The main page renders once its first load has answered,
// so a bridge answering that load at once stands in for the native one.
constexpr const char* WATCH_RENDER = R"(
(() => {
  const answers = {
    snapshot: {name: "Me", downloads: "/tmp", previous: null, contacts: [], jobs: [], offline: false},
    social_state: {groups: [], muted: false, unread: {}, reactions: {}, batches: []},
    shared_folders: [],
  };
  const answer = (name) => name in answers ? Promise.resolve(answers[name]) : Promise.reject("Not in the benchmark.");
  window.ostrelNative = {
    label: "main",
    invoke: answer,
    listen: () => Promise.resolve(),
    window: {version: () => Promise.resolve("1.0.0")},
  };
  const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
    window.webkit.messageHandlers.rendered.postMessage("")));
  document.addEventListener("DOMContentLoaded", () => {
    const app = document.getElementById("app");
    if (!app || app.firstChild) return report();
    new MutationObserver((_, observer) => { observer.disconnect(); report(); }).observe(app, {childList: true});
  }, {once: true});
})();
)";

struct Round {
  gint64 started = 0;
  gint64 rendered = 0;
  GMainLoop* loop = nullptr;
};

void on_rendered(WebKitUserContentManager*, WebKitJavascriptResult*, Round* round) {
  round->rendered = g_get_monotonic_time();
  g_main_loop_quit(round->loop);
}

// One cold load of `page` in a new context, in milliseconds.
double load_once(const desktop::PageSource& source, std::string_view page) {
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  desktop::register_page_scheme(context, source);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(WATCH_RENDER, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "rendered");
  Round round;
  round.loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect(content, "script-message-received::rendered", G_CALLBACK(on_rendered), &round);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 392, 568);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  desktop::apply_page_settings(WEBKIT_WEB_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  while (gtk_events_pending()) gtk_main_iteration();

  round.started = g_get_monotonic_time();
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), desktop::page_uri(page).c_str());
  g_main_loop_run(round.loop);

  gtk_widget_destroy(window);
  g_main_loop_unref(round.loop);
  g_object_unref(content);
  g_object_unref(context);
  while (gtk_events_pending()) gtk_main_iteration();
  return static_cast<double>(round.rendered - round.started) / 1000.0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const int rounds = std::getenv("OSTREL_BENCH_ROUNDS") ? std::atoi(std::getenv("OSTREL_BENCH_ROUNDS")) : 15;
  const shell::AppContext app = shell::generate_context(desktop::embedded_assets());
  const desktop::PageSource pages = app.page_source();
  desktop::PageSource empty = pages;
  empty.read = [read = pages.read](std::string_view path) -> std::optional<Bytes> {
    if (path == EMPTY_PAGE) return Bytes(EMPTY_HTML.begin(), EMPTY_HTML.end());
    return read(path);
  };

  // One of each first: the caches of the system are warm for both.
  load_once(pages, "index.html");
  load_once(empty, EMPTY_PAGE);
  std::vector<double> main_page, empty_page;
  for (int i = 0; i < rounds; ++i) {
    main_page.push_back(load_once(pages, "index.html"));
    empty_page.push_back(load_once(empty, EMPTY_PAGE));
  }
  const double m = median(main_page), e = median(empty_page);
  std::printf("bench_page_load: load start to first render, median of %d cold starts: main %.1f ms, "
              "empty page %.1f ms, %.1f ms more, ratio %.2f (goal at most 100 ms more)\n",
              rounds, m, e, m - e, m / e);
  return 0;
}
