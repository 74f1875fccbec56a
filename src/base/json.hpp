#pragma once
// Strict JSON reading and exact JSON writing.
//
// The reader runs nlohmann's SAX parser with a handler of its own, because the plain parser
// silently keeps the last of two equal keys. It refuses duplicate keys (unless asked to keep the
// last, as a map does), keeps integers as integer kinds over the full u64 range (a literal with a
// fraction or an exponent, such as 1.0, is a float and an integer getter refuses it), limits the
// nesting depth, allows nothing but white space after the value, and refuses invalid UTF-8.
//
// The getters turn a missing member, a wrong kind or an out-of-range number into a clear
// ErrorKind::Invalid error naming the member ("\"port\": expected an unsigned 16-bit integer").
//
// The writers produce one exact form (signatures are made over it): members in insertion order
// (ordered_json), "/" and non-ASCII written as they are, \b \t \n \f \r, other control
// characters as \u00XX with lower-case hex. They fail on a string that is not UTF-8.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace ostrel::json {

using Json = nlohmann::ordered_json;

enum class DuplicateKeys {
  Refuse,    // a record: a member that appears twice is an error
  KeepLast,  // a map: the last value wins
};

struct ReadOptions {
  std::size_t max_depth = 64;  // objects and arrays nested deeper than this are refused
  DuplicateKeys duplicate_keys = DuplicateKeys::Refuse;
  // Objects that are the value of a member with one of these names are maps: a repeated key in
  // them keeps its last value whatever `duplicate_keys` says. For records that hold maps.
  std::vector<std::string_view> map_members = {};
};

// Parses exactly one JSON value. A UTF-8 byte-order mark is refused like any other garbage.
Result<Json> parse_strict(std::string_view text, ReadOptions options = {});

// ---- Writers -------------------------------------------------------------------------------

// No white space anywhere.
Result<std::string> dump_compact(const Json& value);
// Each member and element on its own line, indented by two spaces per level, ": " after a
// member name, "{}" and "[]" for empty containers, no line feed at the end.
Result<std::string> dump_pretty(const Json& value);
// The compact form for text that leaves the program for display only (a page, a log): a string
// that is not UTF-8, such as an operating system's message about a path, has each invalid
// sequence replaced by U+FFFD instead of failing. Never for signed or stored data.
std::string dump_compact_replacing(const Json& value);

// ---- Value conversions (`what` names the value in the error) --------------------------------

Result<std::uint64_t> to_u64(const Json& value, std::string_view what);
Result<std::uint32_t> to_u32(const Json& value, std::string_view what);
Result<std::uint16_t> to_u16(const Json& value, std::string_view what);
Result<std::uint8_t> to_u8(const Json& value, std::string_view what);
Result<std::int64_t> to_i64(const Json& value, std::string_view what);
Result<std::int32_t> to_i32(const Json& value, std::string_view what);
Result<double> to_f64(const Json& value, std::string_view what);  // any number
Result<bool> to_bool(const Json& value, std::string_view what);
Result<std::string> to_string(const Json& value, std::string_view what);

// ---- Members of an object --------------------------------------------------------------------

// The member's value, or nullptr when `obj` is not an object or has no such member.
const Json* find_member(const Json& obj, std::string_view key);
// The member's value; an error when it is missing or `obj` is not an object.
Result<const Json*> require_member(const Json& obj, std::string_view key);

Result<std::uint64_t> get_u64(const Json& obj, std::string_view key);
Result<std::uint32_t> get_u32(const Json& obj, std::string_view key);
Result<std::uint16_t> get_u16(const Json& obj, std::string_view key);
Result<std::uint8_t> get_u8(const Json& obj, std::string_view key);
Result<std::int64_t> get_i64(const Json& obj, std::string_view key);
Result<std::int32_t> get_i32(const Json& obj, std::string_view key);
Result<double> get_f64(const Json& obj, std::string_view key);
Result<bool> get_bool(const Json& obj, std::string_view key);
Result<std::string> get_string(const Json& obj, std::string_view key);

// Optional members: nullopt when the member is missing or null; an error when it has the wrong
// kind.
Result<std::optional<std::uint64_t>> get_optional_u64(const Json& obj, std::string_view key);
Result<std::optional<std::uint32_t>> get_optional_u32(const Json& obj, std::string_view key);
Result<std::optional<std::uint16_t>> get_optional_u16(const Json& obj, std::string_view key);
Result<std::optional<std::int64_t>> get_optional_i64(const Json& obj, std::string_view key);
Result<std::optional<std::int32_t>> get_optional_i32(const Json& obj, std::string_view key);
Result<std::optional<bool>> get_optional_bool(const Json& obj, std::string_view key);
Result<std::optional<std::string>> get_optional_string(const Json& obj, std::string_view key);

// Refuses an `obj` that is not an object or has a member not in `allowed`.
Status check_keys(const Json& obj, std::initializer_list<std::string_view> allowed);

// ---- Records given as an object or as an array of exactly their fields -----------------------

// A read-only view of one record. `value` and the characters of the names (string literals,
// normally) must outlive the view; the list itself is copied.
//
//   auto rec = json::record_fields(value, {"name", "size"});
//   if (!rec) return std::unexpected(rec.error());
//   auto size = rec->get_u64("size");
//
// For the object form unknown members are skipped (call check_keys to refuse them). The array
// form holds the fields in the given order, one element each; an array may be shorter only
// where record_fields was given a smaller `min_array_fields`, and the fields past its end are
// then missing (a getter for a required field fails, an optional one gives nullopt).
class RecordView {
 public:
  bool is_array_form() const { return array_form_; }
  // The field's value (possibly null), or nullptr when the object form lacks it.
  const Json* find(std::string_view field) const;
  Result<const Json*> require(std::string_view field) const;

  Result<std::uint64_t> get_u64(std::string_view field) const;
  Result<std::uint32_t> get_u32(std::string_view field) const;
  Result<std::uint16_t> get_u16(std::string_view field) const;
  Result<std::int64_t> get_i64(std::string_view field) const;
  Result<std::int32_t> get_i32(std::string_view field) const;
  Result<bool> get_bool(std::string_view field) const;
  Result<std::string> get_string(std::string_view field) const;
  Result<std::optional<std::uint64_t>> get_optional_u64(std::string_view field) const;
  Result<std::optional<std::string>> get_optional_string(std::string_view field) const;
  Result<std::optional<bool>> get_optional_bool(std::string_view field) const;

 private:
  friend Result<RecordView> record_fields(const Json&, std::initializer_list<std::string_view>, std::size_t);
  const Json* value_ = nullptr;
  std::vector<std::string_view> names_;
  bool array_form_ = false;
};

// Refuses a value that is neither an object nor an array, and an array longer than `names` or
// shorter than `min_array_fields` (by default: all of them).
inline constexpr std::size_t ALL_FIELDS = static_cast<std::size_t>(-1);
Result<RecordView> record_fields(const Json& value, std::initializer_list<std::string_view> names,
                                 std::size_t min_array_fields = ALL_FIELDS);

// ---- Single-key tagged variants -------------------------------------------------------------

// {"Welcome": <payload>}, or a unit variant as the bare string "Pending" or {"Pending": null}.
struct TaggedVariant {
  std::string tag;
  const Json* payload = nullptr;  // into the read value; points to a null for unit forms
  bool is_unit() const { return payload == nullptr || payload->is_null(); }
};
Result<TaggedVariant> read_tagged(const Json& value);

}  // namespace ostrel::json
