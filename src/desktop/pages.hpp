#pragma once
// The application's pages: one custom URI scheme, registered secure and CORS-enabled so that
// ES modules load, serving a read-only set of files with the content security policy as a
// response header. Navigation away from the scheme and new windows are refused.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace ostrel::desktop {

inline constexpr std::string_view PAGE_SCHEME = "ostrel-app";
// Every page lives under this origin; 'self' in the policy names it.
inline constexpr std::string_view PAGE_ORIGIN = "ostrel-app://app";

// Where the pages come from. `read` and `script_sources` are called on the main thread.
struct PageSource {
  // The file at a request path ("/index.html"), or nothing.
  std::function<std::optional<Bytes>(std::string_view path)> read;
  // The hash sources added to "script-src" when the HTML page at `path` is served.
  std::function<std::vector<std::string>(std::string_view path)> script_sources;
  std::string policy;  // the content security policy of every response
};

// The URI of a page path below the scheme's root: "index.html" -> "ostrel-app://app/index.html".
std::string page_uri(std::string_view page);
// True for a URI of the page scheme.
bool is_page_uri(std::string_view uri);

// `policy` with `sources` appended to its "script-src" directive (added at the end when the
// policy has none).
std::string policy_with_script_sources(std::string_view policy, const std::vector<std::string>& sources);

// The Content-Type for a request path, by its extension.
std::string content_type(std::string_view path);

// Registers the scheme on `context` and serves `source` through it. Once per context.
void register_page_scheme(WebKitWebContext* context, PageSource source);

// Refuses, on `view`, every navigation to another scheme and every new window.
void confine_to_pages(WebKitWebView* view);

// The settings every view showing the pages gets, before its first load.
void apply_page_settings(WebKitWebView* view);

}  // namespace ostrel::desktop
