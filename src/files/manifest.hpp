#pragma once
// The file list of a transfer and the records around it.
//
// `Manifest` is what a sender offers and a receiver creates: relative "/"-separated paths, a
// size for each file, folders listed before their contents. `Prepared` adds, for an outgoing
// transfer, where each file lives on this disk. Both travel as JSON (in offers and in saved
// transfer records) and are checked by the same rules on both sides.
//
// Everything here is pure: no file, lock or clock is touched, and any thread may call it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrel::files {

inline constexpr std::size_t MAX_ENTRIES = 10'000;
inline constexpr std::size_t MAX_MANIFEST_JSON = 4'194'304;  // the offer frame's limit too
inline constexpr std::size_t MAX_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_PATH_PARTS = 64;
inline constexpr std::size_t MAX_NAME_BYTES = 255;
inline constexpr std::uint64_t MAX_TOTAL_BYTES = 17'592'186'044'416;  // 16 TiB

// One item of a file list. `bytes` present: a file of that size; absent: a folder.
struct Entry {
  std::string path;  // relative, parts separated by "/", UTF-8
  std::optional<std::uint64_t> bytes;

  bool is_file() const { return bytes.has_value(); }
  bool is_folder() const { return !bytes.has_value(); }
  bool operator==(const Entry&) const = default;
};

// The items in the order in which they are sent and created.
struct Manifest {
  std::vector<Entry> entries;
  bool operator==(const Manifest&) const = default;
};

// A file's last-write time. The system clock counts nanoseconds here, which is the resolution of
// the file system's own times, so a stored time compares equal to a fresh read of the same file.
using FileTime = std::chrono::system_clock::time_point;

// Where one file of an outgoing transfer lives on this disk.
struct Source {
  std::filesystem::path path;      // canonical and absolute
  std::optional<FileTime> modified;  // as read when the list was prepared
  bool operator==(const Source&) const = default;
};

// A saved outgoing transfer's list: one source per file entry, in the order of those entries.
struct Prepared {
  Manifest manifest;
  std::vector<Source> sources;
  bool operator==(const Prepared&) const = default;
};

struct ManifestTotals {
  std::string first_path;  // empty for an empty list
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;  // saturating
  bool operator==(const ManifestTotals&) const = default;
};

// Compact JSON: {"entries":[{"path":"a","bytes":1},{"path":"b","bytes":null}]}.
std::string serialize_manifest(const Manifest& manifest);
// The byte length of serialize_manifest's text, without building it.
std::size_t manifest_json_size(const Manifest& manifest);
// Fails only for a source path that is not valid UTF-8 or a time before 1970.
Result<std::string> serialize_prepared(const Prepared& prepared);

// Readers accept the object form (keys in any order, none twice) and the array form of each
// record. Unknown keys are refused in a Manifest and an Entry and ignored in a Source and a
// Prepared. A refusal is ErrorKind::Invalid with the reader's own text; callers put their own
// message in front.
Result<Manifest> parse_manifest(std::string_view json);
Result<Prepared> parse_prepared(std::string_view json);

ManifestTotals manifest_totals(const Manifest& manifest);

// The first rule the list breaks, as the user's message; nothing when it is acceptable.
Status validate_manifest(const Manifest& manifest);
// The manifest's rules, then one source per file entry, each an absolute path.
Status validate_prepared(const Prepared& prepared);

// Whether a single file or folder name can be stored on every common desktop file system.
bool is_portable_name(std::string_view name);

}  // namespace ostrel::files
