#include "files/manifest.hpp"

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"

namespace ostrel::files {
namespace {

using json::Json;

constexpr std::string_view COUNT_MESSAGE = "Choose between 1 and 10,000 files and folders.";
constexpr std::string_view JSON_SIZE_MESSAGE = "Too many long file names. Send fewer items at a time.";
constexpr std::string_view NAME_MESSAGE = "A file or folder name can't be saved safely.";
constexpr std::string_view STRUCTURE_MESSAGE = "Invalid folder structure.";
constexpr std::string_view SAME_NAME_MESSAGE = "Two items have the same name. Rename one and try again.";
constexpr std::string_view TOTAL_MESSAGE = "Send up to 16 TiB at a time.";
constexpr std::string_view SAVED_LIST_MESSAGE = "Invalid saved file list.";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// ---- Writing ---------------------------------------------------------------------------------

Json manifest_to_json(const Manifest& manifest) {
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(manifest.entries.size());
  for (const Entry& entry : manifest.entries) {
    Json item = Json::object();
    item["path"] = entry.path;
    item["bytes"] = entry.bytes ? Json(*entry.bytes) : Json(nullptr);
    entries.push_back(std::move(item));
  }
  Json out = Json::object();
  out["entries"] = std::move(entries);
  return out;
}

// A file time as it is saved: whole seconds since 1970 and the nanoseconds past them.
struct TimeParts {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
};

Result<TimeParts> time_parts(FileTime time) {
  auto since = time.time_since_epoch();
  if (since.count() < 0) return fail("A file time before 1970 can't be saved.", ErrorKind::Invalid);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return TimeParts{static_cast<std::uint64_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

Result<Json> time_to_json(FileTime time) {
  auto parts = time_parts(time);
  if (!parts) return std::unexpected(parts.error());
  Json out = Json::object();
  out["secs_since_epoch"] = parts->secs;
  out["nanos_since_epoch"] = parts->nanos;
  return out;
}

// ---- Reading ---------------------------------------------------------------------------------

Error invalid(std::string text) { return Error(std::move(text), ErrorKind::Invalid); }

// One field of a record given in object form (by key) or array form (by position). nullptr when
// the object form lacks the key.
const Json* field(const Json& record, std::size_t index, std::string_view key) {
  if (record.is_array()) return &record[index];
  return json::find_member(record, key);
}

// Checks the record's outer form: an object, or an array of exactly `count` elements.
Status check_form(const Json& value, std::size_t count, std::string_view record) {
  if (value.is_object()) return {};
  if (value.is_array()) {
    if (value.size() == count) return {};
    return fail(invalid("invalid length " + std::to_string(value.size()) + ", expected " + std::string(record) +
                        " with " + std::to_string(count) + (count == 1 ? " element" : " elements")));
  }
  return fail(invalid("invalid type: expected " + std::string(record)));
}

Error missing(std::string_view key) { return invalid("missing field `" + std::string(key) + "`"); }

Result<Entry> read_entry(const Json& value) {
  if (auto form = check_form(value, 2, "struct Entry"); !form) return std::unexpected(form.error());
  if (value.is_object()) {
    if (auto keys = json::check_keys(value, {"path", "bytes"}); !keys) return std::unexpected(keys.error());
  }
  Entry entry;
  const Json* path = field(value, 0, "path");
  if (!path) return std::unexpected(missing("path"));
  auto text = json::to_string(*path, "path");
  if (!text) return std::unexpected(text.error());
  entry.path = std::move(*text);
  const Json* bytes = field(value, 1, "bytes");
  if (bytes && !bytes->is_null()) {
    auto size = json::to_u64(*bytes, "bytes");
    if (!size) return std::unexpected(size.error());
    entry.bytes = *size;
  }
  return entry;
}

Result<Manifest> read_manifest(const Json& value) {
  if (auto form = check_form(value, 1, "struct Manifest"); !form) return std::unexpected(form.error());
  if (value.is_object()) {
    if (auto keys = json::check_keys(value, {"entries"}); !keys) return std::unexpected(keys.error());
  }
  const Json* entries = field(value, 0, "entries");
  if (!entries) return std::unexpected(missing("entries"));
  if (!entries->is_array()) return std::unexpected(invalid("\"entries\": expected a sequence"));
  Manifest manifest;
  manifest.entries.reserve(entries->size());
  for (const Json& item : *entries) {
    auto entry = read_entry(item);
    if (!entry) return std::unexpected(entry.error());
    manifest.entries.push_back(std::move(*entry));
  }
  return manifest;
}

Result<FileTime> read_time(const Json& value) {
  if (auto form = check_form(value, 2, "struct SystemTime"); !form) return std::unexpected(form.error());
  if (value.is_object()) {
    auto keys = json::check_keys(value, {"secs_since_epoch", "nanos_since_epoch"});
    if (!keys) return std::unexpected(keys.error());
  }
  const Json* secs_value = field(value, 0, "secs_since_epoch");
  if (!secs_value) return std::unexpected(missing("secs_since_epoch"));
  const Json* nanos_value = field(value, 1, "nanos_since_epoch");
  if (!nanos_value) return std::unexpected(missing("nanos_since_epoch"));
  auto secs = json::to_u64(*secs_value, "secs_since_epoch");
  if (!secs) return std::unexpected(secs.error());
  auto nanos = json::to_u32(*nanos_value, "nanos_since_epoch");
  if (!nanos) return std::unexpected(nanos.error());
  // Nanoseconds of a whole second or more carry into the seconds; a time that the clock's
  // 64-bit nanosecond count cannot hold is refused.
  unsigned __int128 total = static_cast<unsigned __int128>(*secs) * 1'000'000'000u + *nanos;
  if (total > static_cast<unsigned __int128>(std::numeric_limits<FileTime::rep>::max())) {
    return std::unexpected(invalid("overflow deserializing SystemTime"));
  }
  return FileTime(std::chrono::duration_cast<FileTime::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(total))));
}

Result<Source> read_source(const Json& value) {
  if (auto form = check_form(value, 2, "struct Source"); !form) return std::unexpected(form.error());
  Source source;
  const Json* path = field(value, 0, "path");
  if (!path) return std::unexpected(missing("path"));
  auto text = json::to_string(*path, "path");
  if (!text) return std::unexpected(text.error());
  source.path = std::filesystem::path(std::move(*text));
  const Json* modified = field(value, 1, "modified");
  if (modified && !modified->is_null()) {
    auto time = read_time(*modified);
    if (!time) return std::unexpected(time.error());
    source.modified = *time;
  }
  return source;
}

Result<Prepared> read_prepared(const Json& value) {
  if (auto form = check_form(value, 2, "struct Prepared"); !form) return std::unexpected(form.error());
  const Json* manifest_value = field(value, 0, "manifest");
  if (!manifest_value) return std::unexpected(missing("manifest"));
  const Json* sources = field(value, 1, "sources");
  if (!sources) return std::unexpected(missing("sources"));
  Prepared prepared;
  auto manifest = read_manifest(*manifest_value);
  if (!manifest) return std::unexpected(manifest.error());
  prepared.manifest = std::move(*manifest);
  if (!sources->is_array()) return std::unexpected(invalid("\"sources\": expected a sequence"));
  prepared.sources.reserve(sources->size());
  for (const Json& item : *sources) {
    auto source = read_source(item);
    if (!source) return std::unexpected(source.error());
    prepared.sources.push_back(std::move(*source));
  }
  return prepared;
}

// ---- Names -----------------------------------------------------------------------------------

bool is_forbidden_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
      return true;
    default:
      return false;
  }
}

// Device names that some file systems reserve, with or without an extension.
constexpr std::array<std::u32string_view, 32> RESERVED_NAMES = {
    U"CON",  U"PRN",  U"AUX",  U"NUL",  U"CONIN$", U"CONOUT$",
    U"COM0", U"COM1", U"COM2", U"COM3", U"COM4",   U"COM5",   U"COM6", U"COM7", U"COM8", U"COM9",
    U"COM\u00B9", U"COM\u00B2", U"COM\u00B3",
    U"LPT0", U"LPT1", U"LPT2", U"LPT3", U"LPT4",   U"LPT5",   U"LPT6", U"LPT7", U"LPT8", U"LPT9",
    U"LPT\u00B9", U"LPT\u00B2", U"LPT\u00B3",
};

}  // namespace

namespace {
// Length of `text` as a JSON string written by serialize_manifest, quotes included.
std::size_t quoted_size(std::string_view text) {
  std::size_t size = 2;
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      size += 2;
    } else if (c < 0x20) {
      size += 6;  // \u00XX
    } else {
      size += 1;
    }
  }
  return size;
}
}  // namespace

std::size_t manifest_json_size(const Manifest& manifest) {
  constexpr std::string_view OUTER = R"({"entries":[]})";
  constexpr std::string_view ENTRY = R"({"path":,"bytes":})";
  std::size_t size = OUTER.size();
  for (const Entry& entry : manifest.entries) {
    // A path that is not UTF-8 is written with replacement characters: measure the real text.
    if (!base::is_valid_utf8(entry.path)) return serialize_manifest(manifest).size();
    size += ENTRY.size() + quoted_size(entry.path);
    size += entry.bytes ? std::to_string(*entry.bytes).size() : std::string_view("null").size();
  }
  if (manifest.entries.size() > 1) size += manifest.entries.size() - 1;  // the commas between entries
  return size;
}

namespace {

// The texts below are written directly, byte for byte as the JSON library writes them from a
// built value (keys in insertion order, no spaces, strings escaped as quoted_size measures): a
// list of 10,000 files took 20 to 40 ms through the library, three times for each send, most of
// it in building the value.

// Appends `text`, which is UTF-8, as a JSON string.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr std::string_view HEX = "0123456789abcdef";
  out += '"';
  std::size_t plain = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += HEX[c >> 4];
        out += HEX[c & 0xF];
    }
  }
  out.append(text, plain);
  out += '"';
}

// Appends the manifest's object, when every path is UTF-8; false (with `out` as it may be left)
// otherwise.
bool append_manifest(std::string& out, const Manifest& manifest) {
  out += R"({"entries":[)";
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const Entry& entry = manifest.entries[i];
    if (!base::is_valid_utf8(entry.path)) return false;
    out += i == 0 ? R"({"path":)" : R"(,{"path":)";
    append_quoted(out, entry.path);
    out += R"(,"bytes":)";
    out += entry.bytes ? std::to_string(*entry.bytes) : std::string("null");
    out += '}';
  }
  out += "]}";
  return true;
}

// serialize_prepared through the JSON library: for a list with a path that is not UTF-8, whose
// failure is then the library's.
Result<std::string> serialize_prepared_value(const Prepared& prepared) {
  Json sources = Json::array();
  for (const Source& source : prepared.sources) {
    const std::string& path = source.path.native();
    if (!base::is_valid_utf8(path)) return fail("A file path is not valid Unicode text.", ErrorKind::Invalid);
    Json item = Json::object();
    item["path"] = path;
    if (source.modified) {
      auto time = time_to_json(*source.modified);
      if (!time) return std::unexpected(time.error());
      item["modified"] = std::move(*time);
    } else {
      item["modified"] = nullptr;
    }
    sources.push_back(std::move(item));
  }
  Json out = Json::object();
  out["manifest"] = manifest_to_json(prepared.manifest);
  out["sources"] = std::move(sources);
  return json::dump_compact(out);
}

}  // namespace

// Room for the text of a typical entry, to reserve ahead.
constexpr std::size_t ENTRY_TEXT = 64;

std::string serialize_manifest(const Manifest& manifest) {
  std::string out;
  out.reserve(manifest.entries.size() * ENTRY_TEXT);
  if (append_manifest(out, manifest)) return out;
  // Entry paths are UTF-8 once validated; anything else is replaced rather than refused, so the
  // size check of an unvalidated list still measures a text.
  return manifest_to_json(manifest).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::string> serialize_prepared(const Prepared& prepared) {
  std::string sources;
  for (const Source& source : prepared.sources) {
    const std::string& path = source.path.native();
    if (!base::is_valid_utf8(path)) return fail("A file path is not valid Unicode text.", ErrorKind::Invalid);
    sources += sources.empty() ? R"({"path":)" : R"(,{"path":)";
    append_quoted(sources, path);
    sources += R"(,"modified":)";
    if (source.modified) {
      auto time = time_parts(*source.modified);
      if (!time) return std::unexpected(time.error());
      sources += R"({"secs_since_epoch":)" + std::to_string(time->secs) + R"(,"nanos_since_epoch":)" +
                 std::to_string(time->nanos) + "}";
    } else {
      sources += "null";
    }
    sources += '}';
  }
  std::string out = R"({"manifest":)";
  out.reserve(prepared.manifest.entries.size() * ENTRY_TEXT + sources.size() + 32);
  if (append_manifest(out, prepared.manifest)) return out + R"(,"sources":[)" + sources + "]}";
  return serialize_prepared_value(prepared);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return read_manifest(*value);
}

Result<Prepared> parse_prepared(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(value.error());
  return read_prepared(*value);
}

ManifestTotals manifest_totals(const Manifest& manifest) {
  ManifestTotals totals;
  if (!manifest.entries.empty()) totals.first_path = manifest.entries.front().path;
  for (const Entry& entry : manifest.entries) {
    if (!entry.bytes) continue;
    ++totals.files;
    totals.bytes = saturating_add(totals.bytes, *entry.bytes);
  }
  return totals;
}

namespace {
// Lets the map of seen paths be searched with a string_view.
struct TransparentHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Whether every "/"-separated name of `path` is portable.

bool all_names_portable(std::string_view path) {
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    if (!is_portable_name(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

Status validate_manifest(const Manifest& manifest) {
  const auto& entries = manifest.entries;
  if (entries.empty() || entries.size() > MAX_ENTRIES) return fail(std::string(COUNT_MESSAGE));
  if (manifest_json_size(manifest) > MAX_MANIFEST_JSON) return fail(std::string(JSON_SIZE_MESSAGE));

  // Lower-cased path -> index of the entry that holds it.
  std::unordered_map<std::string, std::size_t, TransparentHash, std::equal_to<>> seen;
  seen.reserve(entries.size());
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const Entry& entry = entries[index];
    std::string_view path = entry.path;
    if (path.size() > MAX_PATH_BYTES) return fail(std::string(NAME_MESSAGE));
    std::size_t slashes = 0;
    for (char c : path) slashes += c == '/';
    if (slashes >= MAX_PATH_PARTS) return fail(std::string(NAME_MESSAGE));
    // An entry's parent comes before it and had its names checked then, so only the last name
    // is new. Where the parent is not there, every name is checked first, so that a bad name is
    // still reported before a broken structure.
    const std::size_t cut = path.rfind('/');
    if (!is_portable_name(cut == std::string_view::npos ? path : path.substr(cut + 1))) {
      return fail(std::string(NAME_MESSAGE));
    }
    // Lower case maps "/" to itself and never makes one, so the parent's key is the lower-cased
    // path up to its last "/": one mapping per entry instead of two.
    std::string key = base::to_lower_full(path);
    if (cut != std::string_view::npos) {
      std::string_view parent = path.substr(0, cut);
      auto found = seen.find(std::string_view(key).substr(0, key.rfind('/')));
      if (found == seen.end() || entries[found->second].is_file() || entries[found->second].path != parent) {
        if (!all_names_portable(parent)) return fail(std::string(NAME_MESSAGE));
        return fail(std::string(STRUCTURE_MESSAGE));
      }
    }
    if (!seen.emplace(std::move(key), index).second) return fail(std::string(SAME_NAME_MESSAGE));
    if (entry.bytes) {
      total = saturating_add(total, *entry.bytes);
      if (total > MAX_TOTAL_BYTES) return fail(std::string(TOTAL_MESSAGE));
    }
  }
  return {};
}

Status validate_prepared(const Prepared& prepared) {
  if (auto valid = validate_manifest(prepared.manifest); !valid) return valid;
  std::size_t files = 0;
  for (const Entry& entry : prepared.manifest.entries) files += entry.is_file();
  if (prepared.sources.size() != files) return fail(std::string(SAVED_LIST_MESSAGE));
  for (const Source& source : prepared.sources) {
    // An absolute path on this system is one that starts at the root.
    if (!source.path.native().starts_with('/')) return fail(std::string(SAVED_LIST_MESSAGE));
  }
  return {};
}

bool is_portable_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME_BYTES) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // Walk the scalars once, keeping the first few of the stem (the part before the first "."),
  // which is all a reserved name can be, and where its trailing white space starts.
  constexpr std::size_t KEPT = 8;
  std::array<char32_t, KEPT> stem{};
  std::size_t stem_scalars = 0;
  std::size_t trimmed_scalars = 0;
  bool in_stem = true;
  for (std::size_t pos = 0; pos < name.size();) {
    auto c = base::decode_next(name, pos);
    if (!c || is_forbidden_char(*c)) return false;
    if (*c == U'.') in_stem = false;
    if (!in_stem) continue;
    if (stem_scalars < KEPT) stem[stem_scalars] = *c;
    ++stem_scalars;
    if (!base::is_white_space(*c)) trimmed_scalars = stem_scalars;
  }
  // Every reserved name is 3 to 7 characters.
  if (trimmed_scalars < 3 || trimmed_scalars > 7) return true;
  std::u32string upper(stem.data(), trimmed_scalars);
  for (char32_t& c : upper) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  }
  for (std::u32string_view reserved : RESERVED_NAMES) {
    if (upper == reserved) return false;
  }
  return true;
}

}  // namespace ostrel::files
