/*
 * Serves two read-only queries by checking the window, asking the model or network layer for the
 * data, and turning it into JSON. A refused window returns before Core is touched, and a failed
 * entry lookup passes its own message on.
 */
#include "app/views.hpp"

#include "app/windows.hpp"
#include "model/snapshot.hpp"
#include "net/offer_edits.hpp"

namespace ostrel::app {

Result<json::Json> snapshot(std::string_view window, model::Core& core) {
  if (auto main = require_main(window); !main) return fail(main.error());
  return model::snapshot_value(model::build_snapshot(core));
}

Result<json::Json> offer_entries(std::string_view window, model::Core& core, std::string_view id) {
  if (auto main = require_main(window); !main) return fail(main.error());
  auto entries = net::list_offer_entries(core, id);
  if (!entries) return fail(entries.error());
  return entries_value(*entries);
}

json::Json entries_value(const std::vector<files::Entry>& entries) {
  json::Json list = json::Json::array();
  for (const files::Entry& entry : entries) {
    json::Json item = json::Json::object();
    item["path"] = entry.path;
    // Tests presence, not value: an empty file gives 0, and only an entry without a size gives
    // null.
    item["bytes"] = entry.bytes ? json::Json(*entry.bytes) : json::Json(nullptr);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace ostrel::app
