/*
 * Finds an image kind from the text of a path alone, without touching the disk. The path overload
 * passes its native string to the string_view one, so both follow one rule: isolate the last
 * component, take what follows its last dot, lower it and look it up in a table.
 */
#include "gallery/image_kind.hpp"

#include <array>
#include <string>
#include <utility>

namespace ostrel::gallery {

namespace {

// Entries must be lower case, since only the path's side is lowered.
constexpr std::array<std::pair<std::string_view, ImageKind>, 10> EXTENSIONS{{
    {"png", ImageKind::Png},
    {"jpg", ImageKind::Jpeg},
    {"jpeg", ImageKind::Jpeg},
    {"jfif", ImageKind::Jpeg},
    {"gif", ImageKind::Gif},
    {"webp", ImageKind::WebP},
    {"tif", ImageKind::Tiff},
    {"tiff", ImageKind::Tiff},
    {"bmp", ImageKind::Bmp},
    {"ico", ImageKind::Ico},
}};

}  // namespace

std::optional<ImageKind> image_kind(std::string_view path) {
  // Cutting at the slash first keeps a dot in a folder name out of it: "a.png/readme" has no kind.
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // No dot, or the only dot opens the name (".png"), or the name is "..".
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  std::string_view extension = name.substr(dot + 1);
  // Four is the longest entry in the table; a longer one would need this bound raised.
  if (extension.size() > 4) return std::nullopt;
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The table is pure ASCII, so an extension that is not valid UTF-8 never matches.
  for (const auto& [text, kind] : EXTENSIONS) {
    if (lower == text) return kind;
  }
  return std::nullopt;
}

std::optional<ImageKind> image_kind(const std::filesystem::path& path) {
  return image_kind(std::string_view(path.native()));
}

std::string_view kind_name(ImageKind kind) {
  switch (kind) {
    case ImageKind::Png: return "PNG";
    case ImageKind::Jpeg: return "JPEG";
    case ImageKind::Gif: return "GIF";
    case ImageKind::WebP: return "WebP";
    case ImageKind::Tiff: return "TIFF";
    case ImageKind::Bmp: return "BMP";
    case ImageKind::Ico: return "ICO";
  }
  // Reached only by a value outside the enumerators.
  return "image";
}

}  // namespace ostrel::gallery
