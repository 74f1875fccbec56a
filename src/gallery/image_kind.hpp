#pragma once
// Which files count as images for previews: decided by the file name's extension alone.

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::gallery {

// The seven image types that get previews.
enum class ImageKind { Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico };

// The kind named by the extension of the last path component (compared after ASCII
// lower-casing): png; jpg, jpeg, jfif; gif; webp; tif, tiff; bmp; ico. A name without an
// extension (README, .png, ..) or with any other extension has no kind.
std::optional<ImageKind> image_kind(const std::filesystem::path& path);
std::optional<ImageKind> image_kind(std::string_view path);

// "PNG", "JPEG", ... for error texts.
std::string_view kind_name(ImageKind kind);

}  // namespace ostrel::gallery
