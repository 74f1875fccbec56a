#pragma once
// Internal to the crypto layer: what the wrappers over libsodium and GnuTLS share.

#include <cstdint>

#include "base/bytes.hpp"

namespace ostrel::crypto::detail {

// Initialises libsodium once (it picks its fastest code paths then); safe from any thread.
void ensure_sodium();

// A pointer the C libraries accept for `bytes`, never null, even for an empty view.
inline const std::uint8_t* data_of(ByteView bytes) {
  static constexpr std::uint8_t EMPTY = 0;
  return bytes.empty() ? &EMPTY : bytes.data();
}

}  // namespace ostrel::crypto::detail
