#include "sharing/clipboard_read.hpp"

#include <sys/stat.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "desktop/uri_list.hpp"
#include "files/manifest.hpp"
#include "files/send_list.hpp"
#include "gallery/decoder.hpp"
#include "gallery/picture.hpp"
#include "model/helpers.hpp"
#include "runtime/runtime.hpp"
#include "runtime/tasks.hpp"

namespace ostrel::sharing {

namespace {

// What libpng may see of a clipboard picture's header: large enough that the side rule below,
// not the decoder's, refuses a picture; the decoder's own limit is 2^31 - 1.
constexpr std::uint32_t PICTURE_HEADER_SIDE = 0x7fff'ffff;
// The decoder's memory check counts a 16-bit picture at 8 bytes a pixel; its 8-bit output, which
// is all it allocates, stays within MAX_CLIPBOARD_BYTES whenever the RGBA rule below passes.
constexpr std::uint64_t PICTURE_DECODER_MEMORY = 2 * MAX_CLIPBOARD_BYTES;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ascii_folded(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

Error failure(std::string_view message) { return Error(std::string(message)); }

// An operating-system failure as the user sees it: the system's own text, without the operation.
std::unexpected<Error> as_told(Error error) {
  if (error.is(ErrorKind::System)) return std::unexpected(Error::system(error.code));
  return std::unexpected(std::move(error));
}

// One pasted file that passed its checks, open for reading.
struct OpenedFile {
  std::string name;
  base::FileHandle file;
  std::uint64_t size = 0;
};

// The checks of one pasted path, which it opens. `budget` is what the files before it left of
// MAX_CLIPBOARD_BYTES.
Result<OpenedFile> check_one(const std::filesystem::path& path, std::uint64_t& budget) {
  if (path.empty() || !path.is_absolute()) return std::unexpected(failure(LOCAL_FILES_ONLY));
  std::string name = model::last_name(path);
  if (name.empty() || !base::is_valid_utf8(name) || !files::is_portable_name(name) ||
      equals_ascii_folded(name, MARKER_NAME)) {
    return std::unexpected(failure(INVALID_FILE_NAME));
  }
  auto st = base::stat_no_follow(path);
  if (!st) return as_told(std::move(st.error()));
  if (S_ISDIR(st->st_mode)) return std::unexpected(failure(FILES_TOO_LARGE));
  if (!S_ISREG(st->st_mode)) return std::unexpected(failure(files::LINK_MESSAGE));
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > budget) return std::unexpected(failure(FILES_TOO_LARGE));
  budget -= size;

  auto canonical = base::canonical_path(path);
  if (!canonical) return as_told(std::move(canonical.error()));
  auto file = files::open_source_file(*canonical, size, files::modified_time(*st));
  if (!file) return as_told(std::move(file.error()));
  return OpenedFile{std::move(name), std::move(*file), size};
}

// The pasted files that passed their checks, in order, and the refusal of the path after them
// when one was refused.
struct CheckedPaths {
  std::vector<OpenedFile> opened;
  std::optional<Error> refused;
};

// The checks of the paths in order, up to the first that fails. A refused path is reported only
// once the files before it are read, since one of those failing to read comes first.
CheckedPaths check_paths(const std::vector<std::filesystem::path>& paths) {
  CheckedPaths checked;
  checked.opened.reserve(paths.size());
  std::uint64_t budget = MAX_CLIPBOARD_BYTES;
  for (const std::filesystem::path& path : paths) {
    auto opened = check_one(path, budget);
    if (!opened) {
      checked.refused = std::move(opened.error());
      break;
    }
    checked.opened.push_back(std::move(*opened));
  }
  return checked;
}

// The whole content of a checked file, read into `data`, which holds one byte more than its
// size: that byte shows a file that grew since it was looked at.
Result<ClipboardFile> read_opened(OpenedFile file, FileBytes data) {
  auto read = base::read_full_at(file.file.get(), data, 0);
  if (!read) return as_told(std::move(read.error()));
  if (*read != file.size) return std::unexpected(failure(FILE_CHANGED));
  data.resize(file.size);
  return ClipboardFile{std::move(file.name), std::move(data)};
}

runtime::Task<std::optional<Bytes>> request(std::shared_ptr<ClipboardSource> source, runtime::Clock& clock,
                                            ClipboardFormat format) {
  auto answered = co_await runtime::timeout(clock, CLIPBOARD_REQUEST_TIMEOUT, source->read(format));
  if (!answered) co_return std::nullopt;  // no answer in time: the form counts as absent
  co_return std::move(*answered);
}

}  // namespace

std::vector<std::filesystem::path> clipboard_paths(ClipboardFormat format, std::string_view bytes) {
  while (bytes.ends_with('\0')) bytes.remove_suffix(1);
  if (format == ClipboardFormat::CopiedFiles) {
    const std::string_view verb = first_line(bytes);
    if (verb == "copy" || verb == "cut") {
      const auto end = bytes.find('\n');
      bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
    }
  }
  return desktop::local_paths_of_uri_list(bytes);
}

runtime::Task<Result<ClipboardContent>> read_clipboard_files(std::vector<std::filesystem::path> paths) {
  if (paths.size() > MAX_CLIPBOARD_FILES) co_return fail(std::string(TOO_MANY_FILES));
  auto check = [paths = std::move(paths)] { return check_paths(paths); };
  auto checked = co_await runtime::spawn_blocking(std::move(check));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // Nearly all of a paste's time goes to filling new memory with the files' bytes, which several
  // threads do faster than one; the results are still taken in the paste's order. The buffers
  // come from this task's thread, so that the pages of a draft that was let go are used again
  // by the next paste, rather than left in the free lists of whichever pool threads read it.
  std::vector<FileBytes> buffers;
  buffers.reserve(checked->opened.size());
  for (const OpenedFile& file : checked->opened) buffers.emplace_back(file.size + 1);

  const auto executor = co_await asio::this_coro::executor;
  runtime::TaskQueue<Result<ClipboardFile>> reading;
  ClipboardContent::Files files;
  files.files.reserve(checked->opened.size());
  std::size_t next = 0;
  while (files.files.size() < checked->opened.size()) {
    while (next < checked->opened.size() && reading.size() < CLIPBOARD_READERS) {
      auto job = [file = std::move(checked->opened[next]), data = std::move(buffers[next])]() mutable {
        return read_opened(std::move(file), std::move(data));
      };
      reading.spawn(executor, runtime::spawn_blocking(std::move(job)));
      ++next;
    }
    auto file = co_await reading.next();
    if (!file) co_return std::unexpected(std::move(file.error()));
    files.files.push_back(std::move(*file));
  }
  if (checked->refused) co_return std::unexpected(std::move(*checked->refused));
  co_return ClipboardContent{std::move(files)};
}

std::optional<Result<ClipboardContent>> read_clipboard_picture(Bytes png) {
  auto decoder = gallery::open_image_decoder(std::move(png), gallery::ImageKind::Png, PICTURE_HEADER_SIDE,
                                             PICTURE_DECODER_MEMORY);
  if (!decoder) {
    if (decoder.error().message == gallery::IMAGE_TOO_LARGE) return fail(std::string(PICTURE_TOO_LARGE));
    return std::nullopt;
  }
  const std::uint64_t width = (*decoder)->width();
  const std::uint64_t height = (*decoder)->height();
  if (width == 0 || height == 0 || width > MAX_PICTURE_SIDE || height > MAX_PICTURE_SIDE ||
      width * height * 4 > MAX_CLIPBOARD_BYTES) {
    return fail(std::string(PICTURE_TOO_LARGE));
  }
  auto image = (*decoder)->decode();
  if (!image) return std::nullopt;
  auto encoded = gallery::encode_png(gallery::to_rgba(std::move(*image)));
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  ClipboardContent::Files files;
  files.files.push_back(ClipboardFile{std::string(PICTURE_NAME), file_bytes(*encoded)});
  return ClipboardContent{std::move(files)};
}

Result<ClipboardContent> check_clipboard_text(std::string text) {
  if (text.size() > MAX_CLIPBOARD_TEXT || base::trim_white_space(text).empty()) {
    return fail(std::string(TEXT_TOO_LONG));
  }
  return ClipboardContent{ClipboardContent::Text{std::move(text)}};
}

runtime::Task<Result<ClipboardContent>> read_clipboard(std::shared_ptr<ClipboardSource> source,
                                                       runtime::Clock& clock) {
  for (ClipboardFormat format : {ClipboardFormat::CopiedFiles, ClipboardFormat::UriList}) {
    auto listed = co_await request(source, clock, format);
    if (!listed) continue;
    std::vector<std::filesystem::path> paths = clipboard_paths(format, as_text(*listed));
    if (paths.empty()) continue;
    auto files = co_await read_clipboard_files(std::move(paths));
    co_return files;
  }

  if (auto png = co_await request(source, clock, ClipboardFormat::Png); png && !png->empty()) {
    auto decode = [png = std::move(*png)]() mutable { return read_clipboard_picture(std::move(png)); };
    auto picture = co_await runtime::spawn_blocking(std::move(decode));
    if (!picture) co_return std::unexpected(std::move(picture.error()));
    if (*picture) co_return std::move(**picture);
  }

  auto text = co_await request(source, clock, ClipboardFormat::Text);
  if (!text) co_return fail(std::string(NOTHING_TO_PASTE));
  std::string read(text->begin(), text->end());
  if (!base::is_valid_utf8(read)) co_return fail(std::string(NOTHING_TO_PASTE));
  co_return check_clipboard_text(std::move(read));
}

}  // namespace ostrel::sharing
