#include "files/send_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/text.hpp"

namespace ostrel::files {
namespace {

constexpr std::string_view TOO_MANY_ITEMS = "Send at most 10,000 items at a time.";
constexpr std::string_view FOLDER_TOO_DEEP = "A folder path is too long. Send a smaller subfolder.";
constexpr std::string_view NO_NAME = "Choose a named file or folder.";
constexpr std::string_view FILE_MOVED = "The file moved. Select it again.";
constexpr std::string_view FILE_CHANGED = "The file changed. Select it again.";
constexpr std::string_view HARD_LINK = "Hard links can't be shared.";

// Things that can travel: regular files and folders, nothing else.
bool is_file_or_folder(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }

std::string with_name(std::string_view pattern, std::string_view name) {
  std::string out(pattern.substr(0, pattern.find("{}")));
  out += name;
  out += pattern.substr(pattern.find("{}") + 2);
  return out;
}

std::unexpected<Error> system_error(std::string_view operation) {
  return std::unexpected(Error::system(errno, operation));
}

// Closes a directory stream on every way out.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// `path` without trailing slashes and "." components, as the path's own normalisation would
// give it: "a/b/" and "a/b/." name "a/b" itself, not what a link at "a/b" points to.
std::string_view without_trailing_dots(std::string_view text) {
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    if (text.ends_with("/.")) {
      text.remove_suffix(1);
      continue;
    }
    return text;
  }
}

}  // namespace

FileTime modified_time(const struct stat& st) {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                 std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

Result<std::string> item_name(const std::filesystem::path& path) {
  // The last component; the root and a path ending in ".." have no name.
  const std::string_view text = without_trailing_dots(path.native());
  std::size_t cut = text.rfind('/');
  std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || !base::is_valid_utf8(name)) return fail(std::string(NO_NAME));
  if (!is_portable_name(name)) return fail(with_name("Rename “{}” before sending it.", name));
  return std::string(name);
}

namespace {

// Whether the list has room for one more entry at `relative`.
Status has_room(const Prepared& prepared, const std::string& relative) {
  if (prepared.manifest.entries.size() > MAX_ENTRIES - 1) return fail(std::string(TOO_MANY_ITEMS));
  std::size_t slashes = 0;
  for (char c : relative) slashes += c == '/';
  if (relative.size() > MAX_PATH_BYTES || slashes >= MAX_PATH_PARTS) return fail(std::string(FOLDER_TOO_DEEP));
  return {};
}

// walk_folder, once has_room passed, for an item whose own metadata (lstat) is `st`.
Status walk_item(Prepared& prepared, const std::filesystem::path& path, const std::string& relative,
                 const struct stat& st) {
  if (!is_file_or_folder(st)) return fail(std::string(LINK_MESSAGE));

  if (S_ISREG(st.st_mode)) {
    prepared.manifest.entries.push_back({relative, static_cast<std::uint64_t>(st.st_size)});
    prepared.sources.push_back({path, modified_time(st)});
    return {};
  }
  prepared.manifest.entries.push_back({relative, std::nullopt});

  // The listing stays open while subfolders are walked (at most 64 levels deep).
  auto folder = base::open_no_follow(path, O_RDONLY | O_DIRECTORY);
  if (!folder) return std::unexpected(std::move(folder.error()));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(folder->get()));
  if (!dir) return system_error("opendir");
  folder->release();  // the stream owns the descriptor now
  for (;;) {
    errno = 0;
    const struct dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return system_error("readdir");
      break;
    }
    std::string_view child = item->d_name;
    if (child == "." || child == "..") continue;
    std::filesystem::path child_path = path / child;
    auto name = item_name(child_path);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto walked = walk_folder(prepared, child_path, relative + "/" + *name); !walked) return walked;
  }
  return {};
}

// Canonical paths of the folders that picks were made in, by the folder as written in the pick.
using CanonicalFolders = std::unordered_map<std::string, std::filesystem::path>;

// The canonical path of a pick that is no link (its own metadata said so): the canonical path of
// its folder with its name. Picks from one folder, the usual case, then resolve the folder once
// instead of every component again for each pick.
Result<std::filesystem::path> canonical_pick(const std::filesystem::path& path, CanonicalFolders& folders) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  auto known = folders.find(folder.native());
  if (known == folders.end()) {
    auto canonical = base::canonical_path(folder);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    known = folders.emplace(folder.native(), std::move(*canonical)).first;
  }
  return known->second / path.filename();
}

}  // namespace

Status walk_folder(Prepared& prepared, const std::filesystem::path& path, const std::string& relative) {
  if (Status room = has_room(prepared, relative); !room) return room;
  auto st = base::stat_no_follow(path);
  if (!st) return std::unexpected(std::move(st.error()));
  return walk_item(prepared, path, relative, *st);
}

Result<Prepared> prepare_send_list(std::span<const std::filesystem::path> paths) {
  if (paths.size() > MAX_ENTRIES) return fail(std::string(TOO_MANY_ITEMS));
  Prepared prepared;
  std::unordered_set<std::string> used;  // lower-cased top-level names
  CanonicalFolders folders;
  for (const auto& picked : paths) {
    auto name = item_name(picked);
    if (!name) return std::unexpected(std::move(name.error()));
    // A pick is looked at as the item it names: a trailing "/" would make the look follow a link.
    const std::filesystem::path path(without_trailing_dots(picked.native()));
    auto st = base::stat_no_follow(path);
    if (!st) return std::unexpected(st.error().wrapped(with_name("Can't access “{}”.", *name)));
    if (!is_file_or_folder(*st)) return fail(std::string(LINK_MESSAGE));

    const bool is_file = S_ISREG(st->st_mode);
    std::string chosen;
    for (std::uint64_t k = 1;; ++k) {
      chosen = numbered_name(*name, is_file, k);
      if (used.insert(base::to_lower_full(chosen)).second) break;
    }

    auto canonical = canonical_pick(path, folders);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    if (Status room = has_room(prepared, chosen); !room) return std::unexpected(room.error());
    if (auto walked = walk_item(prepared, *canonical, chosen, *st); !walked) return std::unexpected(walked.error());
  }
  if (auto valid = validate_manifest(prepared.manifest); !valid) return std::unexpected(valid.error());
  return prepared;
}

namespace {

// Opens `path` for reading where it is still its own canonical path. Compared component by
// component: a folder on the way replaced by a link, or a rename in letter case only, leads to
// the same file by another path.
Result<base::FileHandle> open_canonical(const std::filesystem::path& path) {
  auto canonical = base::canonical_path(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  if (!std::ranges::equal(*canonical, path)) return fail(std::string(FILE_MOVED));
  auto file = base::open_no_follow(path, O_RDONLY);
  if (!file && base::is_link_or_special(file.error())) return fail(std::string(LINK_MESSAGE));
  return file;
}

// Whether `path` is absolute with no empty, "." or ".." part, as a canonical path is.
bool is_plain_absolute(const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  return std::ranges::none_of(path.relative_path(), [](const std::filesystem::path& part) {
    return part.empty() || part == "." || part == "..";
  });
}

}  // namespace

Result<base::FileHandle> open_source_file(const std::filesystem::path& path, std::uint64_t size,
                                          std::optional<FileTime> modified) {
  // A plain absolute path opened with no link anywhere on it is its own canonical path: one
  // call instead of a look at every component and then the open. Any failure takes the long way,
  // which tells it as it always did.
  Result<base::FileHandle> file = std::unexpected(Error::system(ENOSYS, "open"));
  if (is_plain_absolute(path)) file = base::open_without_links(path, O_RDONLY);
  if (!file) file = open_canonical(path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return system_error("stat");
  if (!is_file_or_folder(st)) return fail(std::string(LINK_MESSAGE));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size || !modified ||
      modified_time(st) != *modified) {
    return fail(std::string(FILE_CHANGED));
  }
  return std::move(*file);
}

Status refuse_hard_link(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error("stat");
  if (st.st_nlink != 1) return fail(std::string(HARD_LINK));
  return {};
}

Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return base::rename_no_replace(from, to);
}

std::string numbered_name(std::string_view name, bool is_file, std::uint64_t n) {
  if (n == 1) return std::string(name);
  std::string_view stem = name;
  std::string_view extension;
  if (is_file) {
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      stem = name.substr(0, dot);
      extension = name.substr(dot);
    }
  }
  std::string suffix = " (" + std::to_string(n) + ")";
  suffix += extension;
  const std::size_t room = suffix.size() < 256 ? MAX_NAME_BYTES - suffix.size() : 0;
  if (stem.size() > room) stem = base::cut_at_char_boundary(stem, room);
  std::string out(stem);
  out += suffix;
  return out;
}

}  // namespace ostrel::files
