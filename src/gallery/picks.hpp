#pragma once
// Which items of a transfer get previews: the top-level image files of its file list.
// Pure and cheap; any thread.

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "files/manifest.hpp"

namespace ostrel::gallery {

// One top-level image file of an outgoing send list that should get a preview. `source`
// points into the Prepared it was picked from, which must outlive the pick.
struct PreviewPick {
  std::reference_wrapper<const files::Source> source;
  std::uint64_t index;  // item index: position among the top-level entries
  std::uint64_t bytes;  // the entry's size in the manifest
};

// At most 6 picks, in entry order: the top-level file entries whose local source path has an
// image kind. Nested file entries take their source too, so the cursor stays in step.
std::vector<PreviewPick> pick_preview_images(const files::Prepared& prepared);

// The item indices of the first `count` top-level file entries whose path has an image kind.
std::set<std::uint64_t> preview_indices(const files::Manifest& manifest, std::size_t count);

}  // namespace ostrel::gallery
