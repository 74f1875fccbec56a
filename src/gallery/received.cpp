/*
 * Reopens the images of transfers by path, either to decode one completely as a proof or to make
 * its preview text. Both routes open the file through open_image_file and hand it to the loading
 * code, which closes it. Each holds its permit until it returns, so the permit covers the decoding
 * as well as the opening.
 */
#include "gallery/received.hpp"

#include <sys/stat.h>

#include <utility>

#include "files/send_list.hpp"
#include "gallery/image_kind.hpp"
#include "gallery/loading.hpp"
#include "gallery/preview.hpp"

namespace ostrel::gallery {

Result<base::FileHandle> open_image_file(const std::filesystem::path& path) {
  if (!path.is_absolute() || !image_kind(path)) return fail(std::string(NOT_AN_IMAGE));
  auto st = base::stat_no_follow(path);
  if (!st) return std::unexpected(std::move(st.error()));
  if (S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return fail(std::string(IMAGE_UNAVAILABLE));
  // Links among the parent folders are resolved here; a link at the path itself was refused above.
  auto canonical = base::canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // The size and time seen above: a file swapped in after the look is refused by the open.
  return files::open_source_file(*canonical, static_cast<std::uint64_t>(st->st_size), files::modified_time(*st));
}

Result<std::filesystem::path> verify_image_file(const std::filesystem::path& path, runtime::Permit permit) {
  runtime::Permit held = std::move(permit);
  auto file = open_image_file(path);
  if (!file) return std::unexpected(file.error().wrapped(std::string(IMAGE_MOVED)));
  if (auto decoded = decode_image_file(std::move(*file), path); !decoded) {
    // A decoding failure already carries the sentence, with the decoder's text behind it.
    if (decoded.error().message == IMAGE_UNREADABLE) return std::unexpected(std::move(decoded.error()));
    // Loading errors, such as a file that changed or is too large, get the sentence here and stay
    // behind it as the cause.
    return std::unexpected(decoded.error().wrapped(std::string(IMAGE_UNREADABLE)));
  }
  return path;
}

Result<std::string> preview_image_file(const std::filesystem::path& path, runtime::Permit permit) {
  runtime::Permit held = std::move(permit);
  auto file = open_image_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto decoder = load_preview_image(std::move(*file), path);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  return make_preview_jpeg(std::move(*decoder));
}

}  // namespace ostrel::gallery
