#pragma once
// Reading the system clipboard once for a paste, and checking what it holds against the paste
// limits: a list of local files, else a picture, else text.
//
// The clipboard itself is reached through a ClipboardSource (the desktop's, or a test's). Each
// request gets CLIPBOARD_REQUEST_TIMEOUT on the given clock, after which that form counts as
// absent, so an owner that never answers costs a bounded wait and blocks nothing. Files are
// examined and read, and a picture decoded and re-encoded, on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"
#include "sharing/drafts.hpp"

namespace ostrel::sharing {

inline constexpr std::size_t MAX_CLIPBOARD_FILES = 32;
inline constexpr std::uint64_t MAX_CLIPBOARD_BYTES = 134'217'728;  // 128 MiB, files and pixels alike
inline constexpr std::size_t MAX_CLIPBOARD_TEXT = 4096;
inline constexpr std::uint32_t MAX_PICTURE_SIDE = 16'384;
inline constexpr std::string_view PICTURE_NAME = "Clipboard.png";
inline constexpr std::string_view MARKER_NAME = ".ostrel-job";
inline constexpr std::chrono::seconds CLIPBOARD_REQUEST_TIMEOUT{5};
// Pasted files read at once on the blocking pool.
inline constexpr std::size_t CLIPBOARD_READERS = 4;

inline constexpr std::string_view TOO_MANY_FILES = "Drop large selections directly onto a friend.";
inline constexpr std::string_view LOCAL_FILES_ONLY = "Choose local files.";
inline constexpr std::string_view INVALID_FILE_NAME = "Invalid file name.";
inline constexpr std::string_view FILES_TOO_LARGE = "Drop large files and folders directly onto a friend.";
inline constexpr std::string_view FILE_CHANGED = "File changed. Paste again.";
inline constexpr std::string_view PICTURE_TOO_LARGE = "Image too large.";
inline constexpr std::string_view NOTHING_TO_PASTE = "Copy text, a picture or a file first.";
inline constexpr std::string_view TEXT_TOO_LONG = "Copy up to 4 KB of text.";

// The forms a paste asks the clipboard for, in the order they are tried.
enum class ClipboardFormat {
  CopiedFiles,  // "x-special/gnome-copied-files": "copy" or "cut", then one URI a line
  UriList,      // "text/uri-list": one URI a line, "#" lines are comments
  Png,          // "image/png"
  Text,         // text in UTF-8, from whichever text form the owner offers
};

// The system clipboard as a paste reads it.
class ClipboardSource {
 public:
  virtual ~ClipboardSource() = default;
  // The clipboard's content in `format`, or nothing when it holds none in that form or cannot
  // give it. May never complete while the clipboard's owner does not answer: the caller bounds
  // the wait and cancels the task, which must leave nothing behind. Any task.
  virtual runtime::Task<std::optional<Bytes>> read(ClipboardFormat format) = 0;
};

// The paths of a file-list form (CopiedFiles or UriList), one per URI in order: trailing NULs,
// blank lines, "#" comments and a first line "copy" or "cut" dropped. A URI that is not a local
// "file:" URI (host empty or "localhost") gives an empty path. Pure.
std::vector<std::filesystem::path> clipboard_paths(ClipboardFormat format, std::string_view bytes);

// The files at `paths`, checked in order on the blocking pool and then read whole there, up to
// CLIPBOARD_READERS at once, or the message of the first that failed (a file's read before a
// later file's checks). An empty path is a URI that named no local file.
runtime::Task<Result<ClipboardContent>> read_clipboard_files(std::vector<std::filesystem::path> paths);

// Blocking: the picture as one RGBA PNG "Clipboard.png", PICTURE_TOO_LARGE, or nothing when the
// bytes are not a picture that can be read.
std::optional<Result<ClipboardContent>> read_clipboard_picture(Bytes png);

// The text as read, or TEXT_TOO_LONG for a text that is blank or over MAX_CLIPBOARD_TEXT bytes.
Result<ClipboardContent> check_clipboard_text(std::string text);

// Reads the clipboard once: the first of the file list, the picture and the text that it holds
// decides, and its checks give the result. Nothing usable gives NOTHING_TO_PASTE.
runtime::Task<Result<ClipboardContent>> read_clipboard(std::shared_ptr<ClipboardSource> source, runtime::Clock& clock);

}  // namespace ostrel::sharing
