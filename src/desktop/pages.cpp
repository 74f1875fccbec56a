#include "desktop/pages.hpp"

#include <webkit2/webkit2.h>

#include <memory>

namespace ostrel::desktop {

namespace {

constexpr std::string_view SCRIPT_SRC = "script-src";

struct Extension {
  std::string_view suffix;
  std::string_view type;
};
constexpr Extension CONTENT_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".woff2", "font/woff2"},
    {".wav", "audio/wav"},
    {".json", "application/json"},
};

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const PageSource& source = *static_cast<const PageSource*>(data);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  std::optional<Bytes> file = source.read(path);
  if (!file) {
    finish_not_found(request);
    return;
  }
  const std::string type = content_type(path);
  std::string policy = source.policy;
  if (type.starts_with("text/html")) policy = policy_with_script_sources(policy, source.script_sources(path));

  // The bytes move into a GBytes that frees them when WebKit is done with the stream.
  auto* owned = new Bytes(std::move(*file));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !is_page_uri(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

std::string page_uri(std::string_view page) {
  std::string uri(PAGE_ORIGIN);
  if (!page.starts_with('/')) uri += '/';
  uri += page;
  return uri;
}

bool is_page_uri(std::string_view uri) {
  // Scheme names are case-insensitive; WebKit hands them over lower-cased, but a check that
  // lets a mixed-case spelling through would be the one gap.
  if (uri.size() <= PAGE_SCHEME.size() || uri[PAGE_SCHEME.size()] != ':') return false;
  for (std::size_t i = 0; i < PAGE_SCHEME.size(); ++i) {
    if (g_ascii_tolower(uri[i]) != PAGE_SCHEME[i]) return false;
  }
  return true;
}

std::string policy_with_script_sources(std::string_view policy, const std::vector<std::string>& sources) {
  if (sources.empty()) return std::string(policy);
  // Directives are separated by ";"; a directive's name is its first word.
  std::vector<std::string> directives;
  bool found = false;
  for (std::size_t at = 0; at <= policy.size();) {
    std::size_t end = policy.find(';', at);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(at, end - at);
    const std::size_t first = d.find_first_not_of(' ');
    d = first == std::string_view::npos ? std::string_view{} : d.substr(first, d.find_last_not_of(' ') - first + 1);
    if (!d.empty()) {
      std::string directive(d);
      if (!found && d.substr(0, d.find(' ')) == SCRIPT_SRC) {
        for (const std::string& s : sources) directive += " " + s;
        found = true;
      }
      directives.push_back(std::move(directive));
    }
    at = end + 1;
  }
  if (!found) {
    std::string directive(SCRIPT_SRC);
    for (const std::string& s : sources) directive += " " + s;
    directives.push_back(std::move(directive));
  }
  std::string result;
  for (const std::string& d : directives) result += (result.empty() ? "" : "; ") + d;
  return result;
}

std::string content_type(std::string_view path) {
  for (const Extension& e : CONTENT_TYPES) {
    if (path.ends_with(e.suffix)) return std::string(e.type);
  }
  return "application/octet-stream";
}

void register_page_scheme(WebKitWebContext* context, PageSource source) {
  const std::string scheme(PAGE_SCHEME);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  auto* owned = new PageSource(std::move(source));
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, owned,
                                         [](gpointer p) { delete static_cast<PageSource*>(p); });
}

void confine_to_pages(WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
}

void apply_page_settings(WebKitWebView* view) {
  // The windows are small and their pages mostly still, so the processor draws them. With the
  // graphics card, each new web process first sets up its drawing there and builds a shader for
  // every kind of shape the page paints: without a usable card (the driver falls back to
  // software) the main page's first frame came about 200 ms later than an empty page's.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace ostrel::desktop
