#pragma once
// The process-wide image permit, and the two blocking jobs of previews that hold it.
//
// Every blocking image job (making a send preview, checking an offer's previews, checking or
// previewing a received image) first awaits the single permit of `image_permit()` and moves it
// into the job, which returns it when it ends, whatever the outcome. So one image is decoded or
// encoded at a time in the whole process, in the order the permit was asked for.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/manifest.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace ostrel::gallery {

// A semaphore with one permit, first come first served, created on first use and never closed.
runtime::Semaphore& image_permit();
// The same semaphore, under the name the transfer side knows it by.
inline runtime::Semaphore& IMAGE_WORK_PERMIT = image_permit();

// (item index, preview text) as offers carry them.
struct PreviewPair {
  std::uint64_t index = 0;
  std::string text;
  bool operator==(const PreviewPair&) const = default;
};

// Blocking job: reopens the picked file (it must still be the one picked: open_source_file's
// errors as they are), reads it and makes its preview text. Returns the permit when it ends.
Result<std::string> make_send_preview(const std::filesystem::path& path, std::uint64_t size,
                                      std::optional<files::FileTime> modified, runtime::Permit permit);

// Blocking job: of the first 6 pairs, keeps those whose index is allowed and not yet claimed by
// an earlier pair (a failing pair claims its index too) and whose picture passes
// check_preview_image, with the receiver's re-encoding; sorted by index. Never fails.
std::vector<PreviewPair> filter_offer_previews(std::vector<PreviewPair> pairs, const std::set<std::uint64_t>& allowed,
                                               runtime::Permit permit);

// The whole step for an offer reader: awaits the image permit, runs the job above on the
// blocking pool and awaits it. Never fails: when the job ends abnormally the result is empty.
// If the awaiting task is given up, the job still runs to its end and returns the permit.
runtime::Task<std::vector<PreviewPair>> filter_offer_previews(std::set<std::uint64_t> allowed,
                                                              std::vector<PreviewPair> pairs);

}  // namespace ostrel::gallery
