#pragma once
// The image files of finished transfers, read again when the user opens or previews one: the
// received file in the download folder, or the sender's own source. Every function here blocks
// and runs inside a blocking job.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "runtime/sync.hpp"

namespace ostrel::gallery {

inline constexpr std::string_view NOT_AN_IMAGE = "Unsupported image.";
inline constexpr std::string_view IMAGE_UNAVAILABLE = "Image unavailable.";
inline constexpr std::string_view IMAGE_MOVED = "This image was moved or deleted.";

// Opens an image file for reading: `path` must be absolute and name a known image type ("Unsupported
// image."); a folder or a symbolic link at `path` is "Image unavailable."; the file is then
// opened by its canonical path with files::open_source_file, which refuses FIFOs and devices and
// a file that changed between the look and the open. Other system errors come unchanged.
Result<base::FileHandle> open_image_file(const std::filesystem::path& path);

// Proves that the image is still there and decodes to its end: any failure to open it is "This
// image was moved or deleted.", any failure to read or decode it "Couldn't read this image.",
// each with the error behind it as the cause. Returns the permit when it ends.
Result<std::filesystem::path> verify_image_file(const std::filesystem::path& path, runtime::Permit permit);

// The preview text of the image; the errors of opening, loading and encoding unchanged. Returns
// the permit when it ends.
Result<std::string> preview_image_file(const std::filesystem::path& path, runtime::Permit permit);

}  // namespace ostrel::gallery
