// libFuzzer target: an offer's metadata, as a transfer record holds it and as a reliable offer's
// frame brings it. Reads it, applies the receiver's checks and the expiry, and for metadata that
// passes, checks that the writer's text reads back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/meta.hpp"
#include "net/frame.hpp"
#include "net/offer_reader.hpp"

namespace model = ostrel::model;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto meta = model::parse_meta(text)) {
    (void)model::offer_expiry(*meta);
    if (model::validate_meta(*meta)) {
      auto written = model::serialize_meta(*meta);
      if (!written) std::abort();
      auto again = model::parse_meta(*written);
      if (!again || *again != *meta) std::abort();
    }
  }
  if (auto value = ostrel::net::detail::parse_frame_body(text)) {
    (void)ostrel::net::detail::accept_meta(*value, 1'700'000'000);
  }
  return 0;
}
