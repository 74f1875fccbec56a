#pragma once
// Which of an outgoing send's files get previews. A stand-in until the image module provides it;
// it follows the same rule.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "files/manifest.hpp"

namespace ostrel::model::detail {

struct PreviewCandidate {
  files::Source source;
  std::uint64_t item = 0;  // index among the top-level entries
  std::uint64_t size = 0;
};

// Up to 6 top-level file entries whose local path has an image extension, in entry order.
std::vector<PreviewCandidate> pick_preview_images(const files::Prepared& prepared);

}  // namespace ostrel::model::detail
