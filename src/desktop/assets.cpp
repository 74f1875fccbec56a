#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace ostrel::desktop {

namespace {

const EmbeddedAsset* find(const AssetTable& table, std::string_view path) {
  auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                             [](const EmbeddedAsset& e, std::string_view p) { return e.path < p; });
  return it != table.entries.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::optional<Bytes> read_asset(const AssetTable& table, std::string_view path) {
  const EmbeddedAsset* asset = find(table, path);
  if (asset == nullptr) return std::nullopt;
  // The decoded size is known from the build, so one call decodes straight into the buffer; a
  // stream that needs more room or ends short is as broken as one that does not decode.
  Bytes file(asset->size);
  std::size_t decoded = file.size();
  if (BrotliDecoderDecompress(asset->stream.size(), asset->stream.data(), &decoded, file.data()) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset->size) {
    return std::nullopt;
  }
  return file;
}

std::vector<std::pair<std::string, std::size_t>> list_assets(const AssetTable& table) {
  std::vector<std::pair<std::string, std::size_t>> list;
  list.reserve(table.entries.size());
  for (const EmbeddedAsset& e : table.entries) list.emplace_back(std::string(e.path), e.stream.size());
  return list;
}

}  // namespace ostrel::desktop
