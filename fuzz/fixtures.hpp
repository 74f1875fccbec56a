#pragma once
// What the fuzz targets and their seeds share, so that a seed written by write_corpus is signed
// by, names or belongs to what its target checks against. Every run gives the same values.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/codecs.hpp"
#include "crypto/ed25519.hpp"

namespace ostrel::fuzzing {

// The key pair of the seed `first`, `first` + 1, ... (32 bytes).
inline crypto::KeyPair fixed_key_pair(std::uint8_t first = 1) {
  Bytes seed(crypto::ED25519_SEED_SIZE);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  return crypto::key_pair_from_seed(seed).value();
}

// 16 bytes, as a transfer id's and an emoji code's.
inline Bytes fixed_id_bytes() {
  Bytes out(16);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 37);
  return out;
}

// A transfer id (22 characters of URL-safe base64).
inline std::string fixed_transfer_id() { return base::base64url_encode(fixed_id_bytes()); }

// A folder of this process's own under the temporary folder, made on first use. A fuzzer ends
// without running exit handlers, so fuzz/run gives every run a temporary folder it removes.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path made = [] {
    auto path = std::filesystem::temp_directory_path() / ("ostrel-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return made;
}

// Writes `bytes` as `file`, replacing it.
inline void put_file(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) std::abort();
}

// What `file` holds; empty when it can't be read.
inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace ostrel::fuzzing
