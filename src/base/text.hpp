#pragma once
// UTF-8 and Unicode helpers. Text is UTF-8 in std::string / std::string_view throughout.
// Validity is strict: no overlong forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::base {

bool is_valid_utf8(std::string_view text);

// The scalar values of `text`, or nullopt when it is not valid UTF-8.
std::optional<std::u32string> decode_utf8(std::string_view text);

// Decodes the scalar at text[pos] strictly and moves `pos` past it; nullopt (with `pos`
// unchanged) when no valid sequence starts there. For walking text without copying it.
std::optional<char32_t> decode_next(std::string_view text, std::size_t& pos);

// `text` with every byte that is not part of a valid sequence replaced by U+FFFD, for showing
// outside text (a library's message, a file name) where only valid UTF-8 may go.
std::string to_valid_utf8(std::string_view text);

// A surrogate or a value above U+10FFFF is written as U+FFFD.
std::string encode_utf8(char32_t scalar);
std::string encode_utf8(std::u32string_view scalars);

// The number of Unicode scalar values in valid UTF-8 (for invalid input: the number of bytes
// that do not continue a sequence).
std::size_t count_scalars(std::string_view text);

// The Unicode White_Space property, exactly (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// `text` without leading and trailing White_Space characters. Trimming stops at bytes that are
// not valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// The full Unicode lower-case mapping (ICU, root locale, not the user's): "İ" becomes "i̇"
// (i + U+0307), "ẞ" becomes "ß". Input should be valid UTF-8; invalid bytes are kept as they are.
std::string to_lower_full(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a UTF-8
// sequence.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace ostrel::base
