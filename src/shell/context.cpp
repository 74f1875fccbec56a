#include "shell/context.hpp"

#include "desktop/tray_icon.hpp"

namespace ostrel::shell {

namespace {

// The size of the default window icon, the usual size of a window-list icon.
constexpr int WINDOW_ICON_SIZE = 32;

desktop::WindowConfig main_window_record(const Identity& identity) {
  desktop::WindowConfig w;
  w.label = std::string(MAIN_WINDOW);
  w.page = "index.html";
  w.title = std::string(identity.product_name);
  w.width = 392;
  w.height = 568;
  w.min_size = {{350, 440}};
  w.visible = false;  // the tray logic shows it
  w.decorations = false;  // the pages draw their own header
  w.resizable = true;
  w.maximizable = false;
  w.centered = true;
  w.background = {250, 248, 255, 255};  // the pages' "#faf8ff", shown before the page paints
  return w;
}

std::vector<std::string> script_sources(const desktop::AssetTable& table) {
  return {table.scripts.begin(), table.scripts.end()};
}

}  // namespace

std::optional<Bytes> AppContext::read_asset(std::string_view path) const { return desktop::read_asset(*assets, path); }

std::vector<std::pair<std::string, std::size_t>> AppContext::list_assets() const {
  return desktop::list_assets(*assets);
}

std::vector<std::string> AppContext::page_hashes(std::string_view) const {
  // No page has inline scripts of its own, so every page gets the script sources alone.
  return script_sources(*assets);
}

desktop::PageSource AppContext::page_source() const {
  const desktop::AssetTable* table = assets;
  return desktop::PageSource{
      .read = [table](std::string_view path) { return desktop::read_asset(*table, path); },
      .script_sources = [table](std::string_view) { return script_sources(*table); },
      .policy = policy,
  };
}

AppContext generate_context(const desktop::AssetTable& assets) {
  AppContext context;
  context.main_window = main_window_record(context.identity);
  context.policy = std::string(PAGE_POLICY);
  context.default_icon = desktop::draw_tray_icon(WINDOW_ICON_SIZE);
  context.assets = &assets;
  return context;
}

}  // namespace ostrel::shell
