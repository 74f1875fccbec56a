#include "gallery/loading.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.hpp"

namespace ostrel::gallery {

namespace {

// Reads from offset 0 until the end of the file or until `limit` bytes are in `buffer`.
Status read_up_to(int fd, Bytes& buffer, std::size_t limit) {
  buffer.resize(limit);
  auto read = base::read_full_at(fd, buffer, 0);
  if (!read) return std::unexpected(read.error());
  buffer.resize(*read);
  return {};
}

}  // namespace

Result<std::unique_ptr<ImageDecoder>> load_preview_image(base::FileHandle file, const std::filesystem::path& path) {
  auto kind = image_kind(path);
  if (!kind) return fail(std::string(UNSUPPORTED_IMAGE));
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(Error::system(errno, "fstat"));
  // Folders, links and anything else that is not a plain file are refused like an oversized one.
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > MAX_IMAGE_FILE_BYTES) {
    return fail(std::string(IMAGE_TOO_LARGE));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // One byte more than the size: a file that grew shows itself without being read to its end.
  Bytes buffer;
  try {
    buffer.reserve(size + 1);
  } catch (const std::bad_alloc&) {
    return fail(std::string(IMAGE_TOO_LARGE));
  }
  Status read = read_up_to(file.get(), buffer, size + 1);
  file.reset();
  if (!read) return std::unexpected(read.error());
  if (buffer.size() != size) return fail(std::string(FILE_CHANGED_WHILE_READING));
  return open_image_decoder(std::move(buffer), *kind, MAX_IMAGE_SIDE, MAX_DECODER_MEMORY);
}

Status decode_image_file(base::FileHandle file, const std::filesystem::path& path) {
  auto decoder = load_preview_image(std::move(file), path);
  if (!decoder) return std::unexpected(decoder.error());
  auto pixels = (*decoder)->decode();
  if (!pixels) return std::unexpected(pixels.error().wrapped(std::string(IMAGE_UNREADABLE)));
  return {};
}

}  // namespace ostrel::gallery
