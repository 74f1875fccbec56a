/*
 * Pins down three pure helpers of the page layer: merging script sources into a content security
 * policy, telling page URIs from others, and choosing a content type by extension. They work on
 * strings alone, so no window or main loop is needed.
 */
#include "desktop/pages.hpp"

#include <gtest/gtest.h>

namespace ostrel::desktop {
namespace {

TEST(PagesTest, scriptSourcesJoinTheScriptDirective) {
  // The sources bring their own single quotes and are joined as they are, one space before each.
  const std::vector<std::string> two = {"'sha256-a'", "'sha256-b'"};
  struct Case {
    std::string policy;
    std::vector<std::string> sources;
    std::string expected;
  };
  // An added directive holds just the sources passed in; nothing is copied from default-src.
  const Case cases[] = {
      // Appended to the directive, wherever it stands.
      {"default-src 'self'; script-src 'self'; object-src 'none'", two,
       "default-src 'self'; script-src 'self' 'sha256-a' 'sha256-b'; object-src 'none'"},
      {"script-src 'self'", two, "script-src 'self' 'sha256-a' 'sha256-b'"},
      // A directive whose name only begins with "script-src" is another directive.
      {"script-src-elem 'none'; script-src 'self'", two,
       "script-src-elem 'none'; script-src 'self' 'sha256-a' 'sha256-b'"},
      // No directive: one is added.
      {"default-src 'self'", two, "default-src 'self'; script-src 'sha256-a' 'sha256-b'"},
      // Nothing to add: the policy as it was.
      {"default-src 'self';  script-src 'self'", {}, "default-src 'self';  script-src 'self'"},
  };
  for (const Case& c : cases) EXPECT_EQ(policy_with_script_sources(c.policy, c.sources), c.expected) << c.policy;
}

// A leading slash makes no difference to page_uri, and the scheme is compared without regard to
// case.
TEST(PagesTest, onlyThePageSchemeCountsAsAPage) {
  EXPECT_EQ(page_uri("index.html"), "ostrel-app://app/index.html");
  EXPECT_EQ(page_uri("/index.html"), "ostrel-app://app/index.html");
  for (const char* uri : {"ostrel-app://app/index.html", "OSTREL-APP://app/x"}) EXPECT_TRUE(is_page_uri(uri)) << uri;
  // The scheme has to match as a whole: "ostrel-apps" merely begins with it, and "ostrel-app"
  // without its colon is no URI of that scheme.
  for (const char* uri : {"https://example.org/", "ostrel://add/x", "ostrel-app", "ostrel-apps://app/", "file:///etc/passwd",
                          "about:blank", "data:text/html,x", ""}) {
    EXPECT_FALSE(is_page_uri(uri)) << uri;
  }
}

TEST(PagesTest, contentTypesFollowTheExtension) {
  // Text types name their charset; a path without an extension falls back to plain bytes.
  EXPECT_EQ(content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type("/assets/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type("/font.woff2"), "font/woff2");
  EXPECT_EQ(content_type("/noextension"), "application/octet-stream");
}

}  // namespace
}  // namespace ostrel::desktop
