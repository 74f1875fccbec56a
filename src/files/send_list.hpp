#pragma once
// Turning the paths a user chose into a send list, and reopening its files at send time.
//
// Every function here blocks on the file system: call it on the blocking pool. None holds a lock
// or shares state between calls.
//
// Only regular files and folders travel. A symbolic link, and anything else that is neither a
// regular file nor a folder (a FIFO, a socket, a device), is refused with LINK_MESSAGE, whether
// picked or found inside a picked folder; files are opened with O_NOFOLLOW and O_NONBLOCK, so
// such an item can never hang a thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/fs.hpp"
#include "files/manifest.hpp"

namespace ostrel::files {

inline constexpr std::string_view LINK_MESSAGE = "Choose a local copy instead of a link or cloud placeholder.";

// The send list for `paths` in pick order: each pick under a top-level name that is unique
// ignoring case ("report (2).pdf" for a second "Report.pdf"), a folder followed by everything
// below it, one Source per file. The finished list has passed validate_manifest.
Result<Prepared> prepare_send_list(std::span<const std::filesystem::path> paths);

// Appends the item at `path` as `relative`, and for a folder everything below it, depth first in
// the order the system lists them. Used by prepare_send_list.
Status walk_folder(Prepared& prepared, const std::filesystem::path& path, const std::string& relative);

// The name an item travels under: its last path component, which must be UTF-8 and portable.
Result<std::string> item_name(const std::filesystem::path& path);

// Opens a file of a send list for reading, refusing it when it is no longer the file that was
// chosen: another canonical path, a link or special file, another size or last-write time, or a
// folder. A Source without a time is never opened.
Result<base::FileHandle> open_source_file(const std::filesystem::path& path, std::uint64_t size,
                                          std::optional<FileTime> modified);

// Refuses a file with more than one link (or none): "Hard links can't be shared.".
Status refuse_hard_link(int fd);

// Moves a file or folder to `to` without ever replacing what is there (EEXIST then).
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// `name` for n = 1; otherwise "stem (n)" + extension, the extension taken only for a file whose
// last "." is not its first character, the stem cut on a character boundary to keep the whole
// name within 255 bytes.
std::string numbered_name(std::string_view name, bool is_file, std::uint64_t n);

// A file's last-write time as the system keeps it.
FileTime modified_time(const struct stat& st);

}  // namespace ostrel::files
