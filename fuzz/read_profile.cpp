// libFuzzer target: friends.json as the profile reader takes it at start. It is not signed, so
// anything that can write the data folder can put anything there. What reads must be written
// again and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/profile.hpp"

namespace model = ostrel::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto profile = model::read_profile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!profile) return 0;
  auto written = model::write_profile(*profile);
  if (!written) std::abort();
  auto again = model::read_profile(*written);
  if (!again || *again != *profile) std::abort();
  auto rewritten = model::write_profile(*again);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
