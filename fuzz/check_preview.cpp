// libFuzzer target: check_preview_image, given the input both as the received text itself and
// as the base64 of the input (so that the JPEG decoder behind the text checks is reached).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/codecs.hpp"
#include "gallery/preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ostrel::gallery::check_preview_image(text);
  (void)ostrel::gallery::check_preview_image(ostrel::base::base64_encode(ostrel::ByteView(data, size)));
  return 0;
}
