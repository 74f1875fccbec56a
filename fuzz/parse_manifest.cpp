// libFuzzer target: a file list as an offer carries it and a saved transfer record holds it.
// Reads the input as a Manifest and as a Prepared, applies the checks a receiver and a sender
// apply, and for a list that reads, checks that the writer gives text the reader takes back as
// the same list, of the length the offer's size check measures without writing it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "files/manifest.hpp"

namespace files = ostrel::files;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = files::parse_manifest(text)) {
    (void)files::validate_manifest(*manifest);
    (void)files::manifest_totals(*manifest);
    const std::string written = files::serialize_manifest(*manifest);
    if (written.size() != files::manifest_json_size(*manifest)) std::abort();
    auto again = files::parse_manifest(written);
    if (!again || *again != *manifest) std::abort();
  }
  if (auto prepared = files::parse_prepared(text)) {
    if (files::validate_prepared(*prepared)) {
      auto written = files::serialize_prepared(*prepared);
      if (!written) return 0;
      auto again = files::parse_prepared(*written);
      if (!again || *again != *prepared) std::abort();
    }
  }
  return 0;
}
