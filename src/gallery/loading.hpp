#pragma once
// Reading a local image file into a decoder, within the limits of local images. Blocking:
// called only inside blocking jobs.

#include <filesystem>
#include <memory>

#include "base/fs.hpp"
#include "gallery/decoder.hpp"

namespace ostrel::gallery {

inline constexpr std::string_view UNSUPPORTED_IMAGE = "Unsupported image type.";
inline constexpr std::string_view FILE_CHANGED_WHILE_READING = "The file changed while reading it.";
inline constexpr std::string_view IMAGE_UNREADABLE = "Couldn't read this image.";

// Reads the whole file behind `file` (which it takes over and closes on every path) and opens
// the decoder of the kind that `path`'s extension names, with the local limits (16,384 px a
// side, 192 MiB of decoder memory). Anything but a regular file, or a file above 64 MiB, is
// "This image is too large to preview."; at most size + 1 bytes are read, and a count other
// than the size is "The file changed while reading it.".
Result<std::unique_ptr<ImageDecoder>> load_preview_image(base::FileHandle file, const std::filesystem::path& path);

// load_preview_image, then every pixel decoded and dropped; a decoding failure is "Couldn't
// read this image." with the decoder's text as its cause.
Status decode_image_file(base::FileHandle file, const std::filesystem::path& path);

}  // namespace ostrel::gallery
