#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace ostrel::shell {
namespace {

TEST(ContextTest, theMainWindowStartsHiddenCentredAndUndecorated) {
  const AppContext context = generate_context(desktop::embedded_assets());
  const desktop::WindowConfig& w = context.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Ostrel");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(392, 568));
  EXPECT_EQ(w.min_size, std::optional(std::pair(350, 440)));
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.centered);
  EXPECT_EQ(std::tuple(w.background.red, w.background.green, w.background.blue), std::tuple(250, 248, 255));
  EXPECT_EQ(context.identity.version, "1.0.0");
  EXPECT_EQ(context.identity.identifier, "app.emberquail.desktop");
  ASSERT_TRUE(context.default_icon);
  EXPECT_EQ(context.default_icon->width, 32);
}

TEST(ContextTest, thePolicyLetsThePagesReachOnlyTheirOwnOrigin) {
  const AppContext context = generate_context(desktop::embedded_assets());
  EXPECT_EQ(context.policy,
            "default-src 'self'; connect-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
            "font-src 'self'; script-src 'self'; object-src 'none'; base-uri 'none'");
  // Every page gets the hash source of every script, in the table's sorted order.
  const auto& scripts = desktop::embedded_assets().scripts;
  EXPECT_EQ(context.page_hashes("/index.html"), std::vector<std::string>(scripts.begin(), scripts.end()));
  EXPECT_FALSE(scripts.empty());
}

TEST(ContextTest, theEmbeddedPageHasTheDocumentShapeWithoutInlineScript) {
  const AppContext context = generate_context(desktop::embedded_assets());
  auto page = context.read_asset("/index.html");
  ASSERT_TRUE(page);
  const std::string html(page->begin(), page->end());
  EXPECT_NE(html.find("id=\"app\""), std::string::npos);
  EXPECT_NE(html.find("id=\"toast\""), std::string::npos);
  // Every script is a module loaded by its path; none carries code of its own.
  int scripts = 0;
  for (std::size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1), ++scripts) {
    const std::size_t open_end = html.find('>', at);
    const std::size_t close = html.find("</script>", at);
    ASSERT_NE(close, std::string::npos);
    const std::string attributes = html.substr(at, open_end - at);
    EXPECT_NE(attributes.find("type=\"module\""), std::string::npos);
    EXPECT_NE(attributes.find("src=\"/assets/"), std::string::npos);
    EXPECT_EQ(close, open_end + 1);  // nothing between the tags
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_FALSE(context.read_asset("/"));
  EXPECT_FALSE(context.read_asset("index.html"));
}

// The pages refer to one another by these names, and the native side takes the tray picture and
// the sound from the same folder, so the table holds exactly these files, each as it is on disk.
TEST(ContextTest, theTableHoldsExactlyTheSixteenPageFilesAsTheyAreOnDisk) {
  const std::set<std::string> expected = {
      "/index.html",
      "/assets/index-uCMM-mMs.js",
      "/assets/main-Aa841z3z.js",
      "/assets/chat-DBlj_ZDK.js",
      "/assets/widget-D5tGobhl.js",
      "/assets/compose-U77CfM4r.js",
      "/assets/size-B4y6jxOk.js",
      "/assets/webview-CFntl6oO.js",
      "/assets/index-5kUdmQGY.css",
      "/assets/chat-BicOTrBD.css",
      "/assets/widget-BS8HEagh.css",
      "/assets/nunito-sans-latin-wght-normal-BWQ3gi2K.woff2",
      "/vosk.svg",
      "/ostrel-logo.svg",
      "/tray.svg",
      "/incoming.wav",
  };
  const desktop::AssetTable& table = desktop::embedded_assets();
  std::set<std::string> listed;
  for (const auto& [path, stored] : desktop::list_assets(table)) listed.insert(std::string(path));
  EXPECT_EQ(listed, expected);
  // No page asks for these two, yet they are served like the rest.
  for (const char* path : {"/tray.svg", "/incoming.wav", "/assets/index-5kUdmQGY.css"}) {
    std::ifstream in(std::filesystem::path(OSTREL_SOURCE_DIR) / "dist" / (path + 1), std::ios::binary);
    const Bytes on_disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(desktop::read_asset(table, path), on_disk) << path;
  }
}

}  // namespace
}  // namespace ostrel::shell
