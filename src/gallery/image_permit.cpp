/*
 * Makes and filters previews while holding a single shared permit. For offers, the coroutine waits
 * for the permit, packs it with the data into a FilterJob and sends that to the blocking pool,
 * where the job calls the blocking overload. make_send_preview instead receives a permit its
 * caller has already acquired.
 */
#include "gallery/image_permit.hpp"

#include <algorithm>

#include "files/send_list.hpp"
#include "gallery/loading.hpp"
#include "gallery/preview.hpp"

namespace ostrel::gallery {

namespace {

// Owns all its data, so it doesn't depend on the coroutine that started it. The call moves the
// members out, so a job runs once.
struct FilterJob {
  std::vector<PreviewPair> pairs;
  std::set<std::uint64_t> allowed;
  runtime::Permit permit;

  std::vector<PreviewPair> operator()() { return filter_offer_previews(std::move(pairs), allowed, std::move(permit)); }
};

}  // namespace

runtime::Semaphore& image_permit() {
  // Built on the first call, so even initialisers of other globals can use it.
  static runtime::Semaphore permit(1);
  return permit;
}

Result<std::string> make_send_preview(const std::filesystem::path& path, std::uint64_t size,
                                      std::optional<files::FileTime> modified, runtime::Permit permit) {
  // Declared first and so destroyed last, after the file and the decoder, on error returns too.
  runtime::Permit held = std::move(permit);
  auto file = files::open_source_file(path, size, modified);
  if (!file) return std::unexpected(file.error());
  auto decoder = load_preview_image(std::move(*file), path);
  if (!decoder) return std::unexpected(decoder.error());
  return make_preview_jpeg(std::move(*decoder));
}

std::vector<PreviewPair> filter_offer_previews(std::vector<PreviewPair> pairs, const std::set<std::uint64_t>& allowed,
                                               runtime::Permit permit) {
  runtime::Permit held = std::move(permit);
  std::set<std::uint64_t> seen;
  std::vector<PreviewPair> kept;
  // The cut comes before the checks, so pairs that are refused below still use up places.
  if (pairs.size() > MAX_PREVIEWS) pairs.resize(MAX_PREVIEWS);
  for (PreviewPair& pair : pairs) {
    if (!allowed.contains(pair.index)) continue;
    // The index is claimed before the picture is checked: a bad picture for item 3 followed by a
    // good one for item 3 keeps neither.
    if (!seen.insert(pair.index).second) continue;
    auto checked = check_preview_image(pair.text);
    if (!checked) continue;
    kept.push_back({pair.index, std::move(*checked)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  held.release();
  return kept;
}

}  // namespace ostrel::gallery

namespace ostrel::gallery {

runtime::Task<std::vector<PreviewPair>> filter_offer_previews(std::set<std::uint64_t> allowed,
                                                              std::vector<PreviewPair> pairs) {
  runtime::Permit permit = co_await image_permit().acquire();
  // The job is a named local: GCC 12 mishandles a capturing lambda built inside co_await.
  FilterJob job{std::move(pairs), std::move(allowed), std::move(permit)};
  auto kept = co_await runtime::spawn_blocking(std::move(job));
  if (!kept) co_return std::vector<PreviewPair>{};
  co_return std::move(*kept);
}

}  // namespace ostrel::gallery
