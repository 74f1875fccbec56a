#pragma once
// The file lists of the receive_stream and send_resumed targets, shared with the corpus writer.
// An input's first byte picks the transfer: bit 0 is the compressed flag, the rest the list's
// index (modulo the number of lists). The rest of the input is the stream, or for the sender, the
// position it resumes from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"

#include "files/manifest.hpp"

namespace ostrel::fuzzing {

// Small, so that the fuzzer stays fast; the largest file crosses a block boundary.
inline const std::vector<files::Manifest>& receive_lists() {
  static const std::vector<files::Manifest> lists = {
      {{{"empty.txt", 0}}},
      {{{"five.txt", 5}}},
      {{{"large.bin", 300'000}}},
      {{{"a.txt", 3}, {"b.txt", 700}}},
      {{{"photos", std::nullopt}, {"photos/a.txt", 5}, {"photos/b.txt", 1'000}}},
      {{{"album", std::nullopt},
        {"album/2024", std::nullopt},
        {"album/2024/p.jpg", 600},
        {"album/notes.txt", 0}}},
  };
  return lists;
}

inline std::uint8_t receive_selector(std::size_t list, bool compressed) {
  return static_cast<std::uint8_t>(list << 1 | (compressed ? 1 : 0));
}
inline const files::Manifest& receive_list_of(std::uint8_t selector) {
  return receive_lists()[(selector >> 1) % receive_lists().size()];
}
inline bool receive_compressed(std::uint8_t selector) { return (selector & 1) != 0; }

// The content of a list's `index`-th entry: text for even entries, bytes DEFLATE can't shrink for
// odd ones, so that a compressed stream has blocks of both forms.
inline Bytes content_of(std::size_t index, std::uint64_t size) {
  Bytes out(static_cast<std::size_t>(size));
  constexpr std::string_view line = "the quick brown fox jumps over the lazy dog\n";
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(index % 2 == 0 ? line[i % line.size()] : x >> 24);
  }
  return out;
}

// Whether the transfer's stream is in folder mode (a compressed transfer holding a folder).
inline bool folder_mode(const files::Manifest& manifest, bool compressed) {
  return compressed && std::any_of(manifest.entries.begin(), manifest.entries.end(),
                                   [](const files::Entry& entry) { return entry.is_folder(); });
}

}  // namespace ostrel::fuzzing
