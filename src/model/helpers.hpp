#pragma once
// Small helpers every module shares: the form of random identifiers, wall-clock seconds and the
// display-name rule. None holds state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace ostrel::model {

inline constexpr std::size_t MAX_NAME_CHARS = 32;
inline constexpr std::string_view NAME_MESSAGE = "Choose a name between 1 and 32 characters.";

// 16 random bytes as 22 characters of URL-safe base64 without padding.
std::string random_id();

// True when `text` is 22 characters of URL-safe base64 that decode to exactly 16 bytes (no "=",
// no stray low bits): the form of job ids, transfer ids and invite secrets.
bool is_random_id(std::string_view text);

// Whole seconds since 1970 (0 before 1970), from the process clock that tests can replace.
std::uint64_t unix_now();

// The path without separators at its end: "/dl/f/" is the folder "/dl/f", though the path
// library sees an empty last component in it.
std::filesystem::path without_trailing_separators(std::filesystem::path path);

// The last component of `path` that names a file or folder: separators at the end are passed
// over ("/dl/f/" names "f"), and "." and ".." name nothing ("/dl/.."). Empty when there is none.
std::string last_name(const std::filesystem::path& path);

// Nothing, or NAME_MESSAGE. Looks at the text as given: the trimmed text must not be empty, the
// whole text has at most 32 characters and no control or bidirectional-control character.
// Callers that store a name trim it first and check the trimmed text.
Status check_name(std::string_view text);

}  // namespace ostrel::model
