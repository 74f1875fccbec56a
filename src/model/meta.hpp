#pragma once
// The metadata every offer carries: the transfer id both peers use, the sender's note, the
// offer's lifetime and when it was first offered. Travels in offers and in transfer records.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace ostrel::model {

inline constexpr std::array<std::uint16_t, 6> OFFER_HOURS = {0, 1, 12, 24, 72, 168};
inline constexpr std::size_t MAX_NOTE_CHARS = 500;

struct Meta {
  std::string id;  // a random id: 22 characters decoding to 16 bytes
  std::string note;
  std::uint16_t hours = 12;
  std::optional<std::uint64_t> offered;  // Unix seconds of the first offer
  bool operator==(const Meta&) const = default;
};

// {"id","note","hours","offered"} in that order; "offered" null when absent.
json::Json meta_json(const Meta& meta);
Result<std::string> serialize_meta(const Meta& meta);
// "id", "note" and "hours" required, "offered" may be absent or null, other keys skipped.
Result<Meta> read_meta(const json::Json& value);
Result<Meta> parse_meta(std::string_view text);

// "Invalid transfer ID.", "Invalid expiry." or "Use up to 500 characters for a note.".
Status validate_meta(const Meta& meta);

// offered + hours x 3600, saturating, when hours > 0 and offered is known.
std::optional<std::uint64_t> offer_expiry(const Meta& meta);

}  // namespace ostrel::model
