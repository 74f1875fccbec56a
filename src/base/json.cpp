/*
 * Turns JSON text into a value tree under strict rules, reads typed values out of such a tree and
 * writes trees back as text. parse_strict feeds the text to StrictHandler, which keeps a stack of
 * open containers; its first refusal stops the parse and becomes the error. A getter works in two
 * steps: a lookup by member name or by RecordView field, then a conversion that checks kind and
 * range. Lookups, RecordView and TaggedVariant hand out pointers into the tree, so the tree must
 * stay alive and unchanged while they are in use.
 */
#include "base/json.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/text.hpp"

namespace ostrel::json {
namespace {

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }

// nlohmann's texts start with "[json.exception.parse_error.101] "; the rest is the message. It
// may quote the offending input, which need not be UTF-8.
std::string library_text(const std::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    // Cuts just past the "] ", so "[json.exception.type_error.316] invalid UTF-8" becomes "invalid
    // UTF-8". A text without that end mark is kept whole.
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return base::to_valid_utf8(text);
}

// Builds the value like nlohmann's own DOM parser, with the strict rules added.
class StrictHandler final : public nlohmann::json_sax<Json> {
 public:
  explicit StrictHandler(const ReadOptions& options) : options_(options) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool value) override { return put(value); }
  // The parser reports negative integers here and the others through number_unsigned. Keeping the
  // two kinds apart lets to_integer cover both the full i64 and the full u64 range.
  bool number_integer(number_integer_t value) override { return put(value); }
  bool number_unsigned(number_unsigned_t value) override { return put(value); }
  bool number_float(number_float_t value, const string_t&) override { return put(value); }
  bool string(string_t& value) override { return put(std::move(value)); }
  bool binary(binary_t&) override { return refuse("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::value_t::object); }
  bool start_array(std::size_t) override { return open(Json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& key) override {
    // The parser announces keys only inside an object, so the top frame exists and holds an
    // object.
    Frame& frame = frames_.back();
    auto& members = frame.value->get_ref<Json::object_t&>();
    // Copied before the key is moved into the member list below; open() compares it with
    // map_members.
    if (!options_.map_members.empty()) last_key_ = key;
    // ordered_map derives from a std::vector of pairs. Seen as that vector, it can be indexed by
    // place and appended to without a search.
    auto& vector = static_cast<Json::object_t::Container&>(members);
    if (auto earlier = find_member(frame, vector, key)) {
      if (!frame.keep_last) {
        return refuse("duplicate field \"" + key + "\"");
      }
      // The next value overwrites the old one in its old place: in a map, {"a":1,"b":2,"a":3}
      // reads as a = 3, then b = 2.
      slot_ = &vector[*earlier].second;
      return true;
    }
    // Appended directly: ordered_map's own insert searches linearly, and the key is new.
    if (!frame.keys.empty()) frame.keys.emplace(key, vector.size());
    // Comes after the index entry above: that entry needs the key before it is moved away, and the
    // size before the append is the new member's place.
    vector.emplace_back(std::move(key), nullptr);
    // Taken after the append, which may move all members to new storage. The address holds until
    // the next key of this object, and by then the value has been stored.
    slot_ = &vector.back().second;
    return true;
  }

  // Syntax errors arrive here instead of being thrown. Returning false ends the parse, and
  // finish() then reports the stored text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(library_text(e));
  }

  // Moves the tree out, so it can be called only once. The general text serves a parse that failed
  // without leaving a message.
  Result<Json> finish(bool ok) {
    if (!ok || !error_.empty()) return fail(invalid(error_.empty() ? "invalid JSON" : error_));
    return std::move(root_);
  }

 private:
  // One open object or array. `value` points into the parent container or at root_; it stays valid
  // because the parent gets no new member or element until this frame is closed.
  struct Frame {
    Json* value;
    bool keep_last;  // a map: a repeated key replaces the earlier value
    // Each key's place among the members, kept only once an object grows past SMALL_OBJECT
    // members; a repeated key in a map then costs no search either.
    std::unordered_map<std::string, std::size_t> keys;
  };
  static constexpr std::size_t SMALL_OBJECT = 16;

  // The place of `key` among `members`, if it is there already.
  static std::optional<std::size_t> find_member(Frame& frame, const Json::object_t::Container& members,
                                                const std::string& key) {
    // Up to 15 members a linear scan does and no index is built. With 16 present, the 17th key
    // builds the index for places 0 to 15, and key() then adds place 16 itself.
    if (members.size() < SMALL_OBJECT) {
      const auto found =
          std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
      if (found == members.end()) return std::nullopt;
      return static_cast<std::size_t>(found - members.begin());
    }
    // Empty here means not built yet, since the object already has members. The places stay right
    // because members are only appended or overwritten, never removed.
    if (frame.keys.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) frame.keys.emplace(members[i].first, i);
    }
    const auto found = frame.keys.find(key);
    if (found == frame.keys.end()) return std::nullopt;
    return found->second;
  }

  template <class V>
  bool put(V&& value) {
    place(Json(std::forward<V>(value)));
    return true;
  }

  // Stores a finished or newly opened value where it belongs and returns its address.
  Json* place(Json value) {
    // No open container means this is the top-level value.
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *frames_.back().value;
    // Elements have no key, so slot_ is not used for them; it may still point to a member filled
    // earlier.
    if (top.is_array()) {
      top.get_ref<Json::array_t&>().push_back(std::move(value));
      return &top.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool open(Json::value_t kind) {
    // Checked before the new container is counted: with max_depth 64, the 64th level opens and the
    // 65th is refused. A limit of 0 leaves only plain values.
    if (frames_.size() >= options_.max_depth) {
      return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    // Decided before place(): the member that will hold this value is the last key read.
    const bool in_object = !frames_.empty() && frames_.back().value->is_object();
    // Only an object that is directly a member's value can match map_members. With "env" listed,
    // {"env":{"A":1,"A":2}} gives A = 2, but {"env":[{"A":1,"A":2}]} is refused under the default
    // rule: inside an array last_key_ is out of date, which is why in_object is tested first.
    const bool map = kind == Json::value_t::object &&
                     (options_.duplicate_keys == DuplicateKeys::KeepLast ||
                      (in_object && std::find(options_.map_members.begin(), options_.map_members.end(),
                                              last_key_) != options_.map_members.end()));
    // place() runs before the push, while the top frame is still the parent. The empty container
    // is stored there first and then filled through its address.
    frames_.push_back(Frame{place(Json(kind)), map, {}});
    return true;
  }

  bool close() {
    // The container already sits in its parent, so only the frame and its key index go.
    frames_.pop_back();
    return true;
  }

  bool refuse(std::string message) {
    // Keeps the first message. The false it returns goes back through the callback to the parser
    // and stops it.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // A reference, so the options must outlive the handler; parse_strict holds them as its own
  // parameter.
  const ReadOptions& options_;
  Json root_;
  std::vector<Frame> frames_;
  Json* slot_ = nullptr;  // the member a key() announced, filled by the next value
  std::string last_key_;  // that member's name, kept only when map_members is given
  std::string error_;
};

Result<std::string> dump(const Json& value, int indent) {
  try {
    // An indent of -1 means one line without white space. The `false` leaves non-ASCII characters
    // unescaped, and the strict handler throws on invalid UTF-8, which becomes an Invalid error
    // below.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return fail(invalid(library_text(e)));
  }
}

std::string in_quotes(std::string_view what) {
  // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) on "literal" + std::string here.
  std::string out(1, '"');
  out += what;
  out += '"';
  return out;
}

template <class T>
Result<T> to_integer(const Json& value, std::string_view what, std::string_view kind) {
  // True for both the signed and the unsigned kind, so a float is refused even when its value is
  // whole, such as 1.0 or 1e3.
  if (!value.is_number_integer()) {
    if (value.is_number_float())
      return fail(invalid(in_quotes(what) + ": expected " + std::string(kind) +
                          ", found a number with a fraction or exponent"));
    return fail(
        invalid(in_quotes(what) + ": expected " + std::string(kind) + ", found " + value.type_name()));
  }
  bool in_range;
  T out{};
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Compared as 64-bit unsigned, so nothing is lost before the check: 3000000000 is over the
    // int32 limit of 2147483647 and is refused.
    in_range = v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    // The cast may cut the value, as 300 to 44 for a uint8_t; such a result is never returned,
    // because in_range is then false.
    out = static_cast<T>(v);
  } else {
    const auto v = value.get<std::int64_t>();
    // std::in_range compares the mathematical values, so -1 is out of range for an unsigned T
    // instead of wrapping to a large number. Positive values come this way too when a tree built
    // in code holds them as signed.
    in_range = std::in_range<T>(v);
    out = static_cast<T>(v);
  }
  if (!in_range) return fail(invalid(in_quotes(what) + ": out of range for " + std::string(kind)));
  return out;
}

// A required value: the lookup's error, or the value converted.
template <class Convert>
auto convert_required(Result<const Json*> found, std::string_view name, Convert convert)
    -> decltype(convert(std::declval<const Json&>(), name)) {
  if (!found) return std::unexpected(std::move(found.error()));
  // Dereferenced twice, for the Result and for the pointer in it. The lookups passed here give an
  // error rather than a null pointer. A member that is present but null reaches the conversion and
  // fails there as a wrong kind.
  return convert(**found, name);
}

// An optional value: nullopt when missing (nullptr) or null, else the value converted.
template <class Convert>
auto convert_optional(const Json* found, std::string_view name, Convert convert)
    -> Result<std::optional<typename decltype(convert(std::declval<const Json&>(), name))::value_type>> {
  // Tested before converting, so {"port":null} gives nullopt while {"port":"x"} is still an error.
  if (found == nullptr || found->is_null()) return std::nullopt;
  auto value = convert(*found, name);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::move(*value);
}

}  // namespace

Result<Json> parse_strict(std::string_view text, ReadOptions options) {
  // Checked here because nlohmann's reader skips a byte-order mark without reporting it.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(invalid("a byte-order mark before the JSON value"));
  // The reader takes a NUL byte for the end of the text, so whatever followed one would go
  // unread; JSON has none outside strings, and inside them it must be escaped.
  if (text.find('\0') != std::string_view::npos) return fail(invalid("a NUL byte in the JSON text"));
  StrictHandler handler(options);
  bool ok = false;
  // Syntax errors go through the handler; the catch is for exceptions thrown while the tree is
  // built, such as a failed allocation.
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &handler, nlohmann::json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(invalid(library_text(e)));
  }
  return handler.finish(ok);
}

Result<std::string> dump_compact(const Json& value) { return dump(value, -1); }
Result<std::string> dump_pretty(const Json& value) { return dump(value, 2); }
std::string dump_compact_replacing(const Json& value) {
  // Needs no Result: invalid UTF-8, the error that the strict writers report, is replaced here
  // instead of thrown.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::uint64_t> to_u64(const Json& v, std::string_view what) {
  return to_integer<std::uint64_t>(v, what, "an unsigned 64-bit integer");
}
Result<std::uint32_t> to_u32(const Json& v, std::string_view what) {
  return to_integer<std::uint32_t>(v, what, "an unsigned 32-bit integer");
}
// The name and the kind phrase make up the error: 70000 read as "port" gives "port": out of range
// for an unsigned 16-bit integer.
Result<std::uint16_t> to_u16(const Json& v, std::string_view what) {
  return to_integer<std::uint16_t>(v, what, "an unsigned 16-bit integer");
}
Result<std::uint8_t> to_u8(const Json& v, std::string_view what) {
  return to_integer<std::uint8_t>(v, what, "an unsigned 8-bit integer");
}
Result<std::int64_t> to_i64(const Json& v, std::string_view what) {
  return to_integer<std::int64_t>(v, what, "a 64-bit integer");
}
Result<std::int32_t> to_i32(const Json& v, std::string_view what) {
  return to_integer<std::int32_t>(v, what, "a 32-bit integer");
}

Result<double> to_f64(const Json& value, std::string_view what) {
  if (!value.is_number())
    return fail(invalid(in_quotes(what) + ": expected a number, found " + value.type_name()));
  // Integers are accepted and converted. Above 2^53 a double can't hold each one: 9007199254740993
  // becomes 9007199254740992.
  return value.get<double>();
}

Result<bool> to_bool(const Json& value, std::string_view what) {
  if (!value.is_boolean())
    return fail(invalid(in_quotes(what) + ": expected true or false, found " + value.type_name()));
  return value.get<bool>();
}

Result<std::string> to_string(const Json& value, std::string_view what) {
  if (!value.is_string())
    return fail(invalid(in_quotes(what) + ": expected a string, found " + value.type_name()));
  return value.get<std::string>();
}

const Json* find_member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Json::object_t&>();
  // A linear search in insertion order; reading many members of a large object costs one scan for
  // each.
  auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
  return it == members.end() ? nullptr : &it->second;
}

Result<const Json*> require_member(const Json& obj, std::string_view key) {
  // Checked first because find_member gives nullptr both for a non-object and for a missing
  // member, and the two get different errors here.
  if (!obj.is_object()) return fail(invalid(std::string("expected an object, found ") + obj.type_name()));
  const Json* member = find_member(obj, key);
  if (member == nullptr) return fail(invalid("missing field " + in_quotes(key)));
  return member;
}

Result<std::uint64_t> get_u64(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_u64);
}
Result<std::uint32_t> get_u32(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_u32);
}
Result<std::uint16_t> get_u16(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_u16);
}
Result<std::uint8_t> get_u8(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_u8);
}
Result<std::int64_t> get_i64(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_i64);
}
Result<std::int32_t> get_i32(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_i32);
}
Result<double> get_f64(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_f64);
}
Result<bool> get_bool(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_bool);
}
Result<std::string> get_string(const Json& obj, std::string_view key) {
  return convert_required(require_member(obj, key), key, to_string);
}

// The optional getters use find_member, not require_member, so an `obj` that is not an object
// reads as a missing member and gives nullopt. Call check_keys first where that must be an error.
Result<std::optional<std::uint64_t>> get_optional_u64(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_u64);
}
Result<std::optional<std::uint32_t>> get_optional_u32(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_u32);
}
Result<std::optional<std::uint16_t>> get_optional_u16(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_u16);
}
Result<std::optional<std::int64_t>> get_optional_i64(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_i64);
}
Result<std::optional<std::int32_t>> get_optional_i32(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_i32);
}
Result<std::optional<bool>> get_optional_bool(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_bool);
}
Result<std::optional<std::string>> get_optional_string(const Json& obj, std::string_view key) {
  return convert_optional(find_member(obj, key), key, to_string);
}

Status check_keys(const Json& obj, std::initializer_list<std::string_view> allowed) {
  if (!obj.is_object()) return fail(invalid(std::string("expected an object, found ") + obj.type_name()));
  for (const auto& [key, value] : obj.items()) {
    // Stops at the first unknown member in insertion order. Missing members are not looked for;
    // the required getters report those.
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return fail(invalid("unknown field " + in_quotes(key)));
    }
  }
  return {};
}

// ---- RecordView -------------------------------------------------------------------------------

Result<RecordView> record_fields(const Json& value, std::initializer_list<std::string_view> names,
                                 std::size_t min_array_fields) {
  RecordView view;
  view.value_ = &value;
  view.names_.assign(names.begin(), names.end());
  if (value.is_array()) {
    // Brings the ALL_FIELDS default, the largest size_t, down to the number of names. With three
    // names and a minimum of 2, arrays of 2 or 3 elements pass and the error says "2 to 3".
    const std::size_t min = std::min(min_array_fields, names.size());
    if (value.size() < min || value.size() > names.size()) {
      const std::string expected = min == names.size()
                                       ? std::to_string(min)
                                       : std::to_string(min) + " to " + std::to_string(names.size());
      return fail(
          invalid("expected an array of " + expected + " fields, found " + std::to_string(value.size())));
    }
    // The object form gets no check of its members here; a missing one shows up only when its
    // getter is called.
    view.array_form_ = true;
  } else if (!value.is_object()) {
    return fail(invalid(std::string("expected an object or an array, found ") + value.type_name()));
  }
  return view;
}

const Json* RecordView::find(std::string_view field) const {
  if (!array_form_) return find_member(*value_, field);
  // An unknown name gives names_.size(). record_fields allows no array longer than the names, so
  // the test below turns that into nullptr. A short array works the same way: with three names and
  // two elements, the third field has index 2, which is not below 2.
  const auto index =
      static_cast<std::size_t>(std::find(names_.begin(), names_.end(), field) - names_.begin());
  return index < value_->size() ? &(*value_)[index] : nullptr;
}

Result<const Json*> RecordView::require(std::string_view field) const {
  const Json* value = find(field);
  // The error names the field in the array form too, not its index. A null element counts as
  // present.
  if (value == nullptr) return fail(invalid("missing field " + in_quotes(field)));
  return value;
}

Result<std::uint64_t> RecordView::get_u64(std::string_view f) const {
  return convert_required(require(f), f, to_u64);
}
Result<std::uint32_t> RecordView::get_u32(std::string_view f) const {
  return convert_required(require(f), f, to_u32);
}
Result<std::uint16_t> RecordView::get_u16(std::string_view f) const {
  return convert_required(require(f), f, to_u16);
}
Result<std::int64_t> RecordView::get_i64(std::string_view f) const {
  return convert_required(require(f), f, to_i64);
}
Result<std::int32_t> RecordView::get_i32(std::string_view f) const {
  return convert_required(require(f), f, to_i32);
}
Result<bool> RecordView::get_bool(std::string_view f) const {
  return convert_required(require(f), f, to_bool);
}
Result<std::string> RecordView::get_string(std::string_view f) const {
  return convert_required(require(f), f, to_string);
}
// In the array form, null can stand for an absent field in the middle, where leaving the element
// out would shift the later ones.
Result<std::optional<std::uint64_t>> RecordView::get_optional_u64(std::string_view f) const {
  return convert_optional(find(f), f, to_u64);
}
Result<std::optional<std::string>> RecordView::get_optional_string(std::string_view f) const {
  return convert_optional(find(f), f, to_string);
}
Result<std::optional<bool>> RecordView::get_optional_bool(std::string_view f) const {
  return convert_optional(find(f), f, to_bool);
}

// ---- Tagged variants --------------------------------------------------------------------------

Result<TaggedVariant> read_tagged(const Json& value) {
  // Static, so the payload pointer of a bare string stays valid after the return.
  static const Json UNIT;  // null
  if (value.is_string()) return TaggedVariant{value.get<std::string>(), &UNIT};
  if (value.is_object() && value.size() == 1) {
    // Bound by reference: the payload must point into `value` itself, not into a local copy that
    // ends with this call. The tag is copied.
    const auto& member = *value.get_ref<const Json::object_t&>().begin();
    return TaggedVariant{member.first, &member.second};
  }
  // Reached by an empty object, one with two or more members, and any value that is neither a
  // string nor an object.
  return fail(invalid("expected a variant name or an object with exactly one member"));
}

}  // namespace ostrel::json
