#pragma once
// The page files embedded in the program: one Brotli stream per file, keyed by request path,
// with the hash sources of the page scripts. The tables are constant data written at build time
// by tools/embed_assets (the CMake function ostrel_embed_assets); nothing here allocates until a
// file is read, and every read decodes afresh, so any thread may read at any time.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"

namespace ostrel::desktop {

struct EmbeddedAsset {
  std::string_view path;  // "/index.html", "/assets/app.js"
  ByteView stream;      // the file as one Brotli stream
  std::size_t size = 0;  // the file's own size
};

struct AssetTable {
  std::span<const EmbeddedAsset> entries;     // sorted by path
  std::span<const std::string_view> scripts;  // "'sha256-...'" of each script file, sorted
};

// The file at exactly `path`, decoded; nothing for a path outside the table or a stream that
// does not decode to the size recorded for it.
std::optional<Bytes> read_asset(const AssetTable& table, std::string_view path);

// Every (path, stored bytes) pair, in table order.
std::vector<std::pair<std::string, std::size_t>> list_assets(const AssetTable& table);

// The table of the program (or test) that embeds a folder with ostrel_embed_assets; defined in
// the source that function generates for that target.
const AssetTable& embedded_assets();

}  // namespace ostrel::desktop
