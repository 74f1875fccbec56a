/*
 * Walks a manifest's entries alongside its list of sources and picks the first few top-level
 * images as preview candidates.
 */
#include "model/detail/images.hpp"

#include <string>

#include "gallery/image_kind.hpp"

namespace ostrel::model::detail {

namespace {
constexpr std::size_t MAX_PREVIEWS = 6;
}  // namespace

std::vector<PreviewCandidate> pick_preview_images(const files::Prepared& prepared) {
  std::vector<PreviewCandidate> picked;
  std::uint64_t item = 0;
  std::size_t source = 0;
  for (const files::Entry& entry : prepared.manifest.entries) {
    const bool top_level = entry.path.find('/') == std::string::npos;
    if (entry.is_file()) {
      if (source >= prepared.sources.size()) break;
      // Nested files use up a source too, which keeps the two lists in step.
      const files::Source& file = prepared.sources[source++];
      if (top_level && gallery::image_kind(file.path)) {
        picked.push_back({file, item, *entry.bytes});
        if (picked.size() == MAX_PREVIEWS) break;
      }
    }
    // Folders count as well: for entries `a`, `a/x.png`, `b.png`, the last is item 1.
    if (top_level) ++item;
  }
  return picked;
}

}  // namespace ostrel::model::detail
