// libFuzzer target: one image decoder, chosen at build time by FUZZ_KIND (an ImageKind name).
// Opens the decoder over the input, reads its orientation, decodes it and, for small images,
// makes the preview's base image. Any error is fine; a crash or a sanitizer report is not.

#include <cstddef>
#include <cstdint>

#include "gallery/decoder.hpp"
#include "gallery/preview.hpp"

using ostrel::gallery::ImageKind;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Smaller limits than a local file's keep each run fast; the checks are the same code.
  constexpr std::uint32_t MAX_SIDE = 4096;
  constexpr std::uint64_t MAX_MEMORY = 32ull << 20;
  auto decoder = ostrel::gallery::open_image_decoder(ostrel::Bytes(data, data + size), ImageKind::FUZZ_KIND, MAX_SIDE,
                                                     MAX_MEMORY);
  if (!decoder) return 0;
  if (std::uint64_t{(*decoder)->width()} * (*decoder)->height() <= 1'000'000) {
    (void)ostrel::gallery::detail::preview_base(**decoder);
  } else {
    (void)(*decoder)->orientation();
    (void)(*decoder)->decode();
  }
  return 0;
}
