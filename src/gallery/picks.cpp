/*
 * Walks a transfer's entries to find its top-level images, either in the sender's prepared list or
 * in a manifest alone. Both walks number top-level entries alike, so an index names the same item
 * in each. The first judges the kind by the local source path, the second by the entry's path.
 */
#include "gallery/picks.hpp"

#include "gallery/image_kind.hpp"
#include "gallery/preview.hpp"

namespace ostrel::gallery {

namespace {

bool is_top_level(const files::Entry& entry) { return entry.path.find('/') == std::string::npos; }

}  // namespace

std::vector<PreviewPick> pick_preview_images(const files::Prepared& prepared) {
  std::vector<PreviewPick> picks;
  std::size_t cursor = 0;
  std::uint64_t index = 0;
  for (const files::Entry& entry : prepared.manifest.entries) {
    if (picks.size() == MAX_PREVIEWS) break;
    const files::Source* source = nullptr;
    if (entry.is_file() && cursor < prepared.sources.size()) source = &prepared.sources[cursor++];
    if (!is_top_level(entry)) continue;
    if (source != nullptr && image_kind(source->path)) picks.push_back({*source, index, *entry.bytes});
    // Folders and files of other kinds use up a number too: a.png, docs, docs/b.png, c.png give
    // picks 0 and 2.
    ++index;
  }
  return picks;
}

std::set<std::uint64_t> preview_indices(const files::Manifest& manifest, std::size_t count) {
  std::set<std::uint64_t> indices;
  std::uint64_t index = 0;
  for (const files::Entry& entry : manifest.entries) {
    if (indices.size() >= count) break;
    if (!is_top_level(entry)) continue;
    if (entry.is_file() && image_kind(std::string_view(entry.path))) indices.insert(index);
    ++index;
  }
  return indices;
}

}  // namespace ostrel::gallery
