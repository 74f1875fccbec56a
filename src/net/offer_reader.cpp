/*
 * Checks the frames of an offer once they have been read: the manifest, then the metadata, then
 * the previews. Each step parses first and validates second, and gives back either the value or
 * the first error met. The steps touch no stream and keep no state, so read_offer can stop at
 * whichever one fails; the direct offers' handler uses the manifest and preview steps too.
 */
#include "net/offer_reader.hpp"

#include "base/json.hpp"

namespace ostrel::net::detail {

namespace {

// The padded base64 of 65,536 bytes, and its length without the padding.
constexpr std::size_t MAX_PADDED_TEXT = 87'384;
// 65,536 is 3 * 21,845 + 1, so the last group holds a single byte: 21,846 groups of 4 make 87,384
// characters, the last two of them "=". A picture of 65,538 bytes also takes 87,384 characters but
// has no padding, which this second limit catches.
constexpr std::size_t MAX_UNPADDED_TEXT = 87'382;


}  // namespace

Result<files::Manifest> accept_manifest(std::string_view body) {
  auto manifest = files::parse_manifest(body);
  if (!manifest) return manifest;
  if (Status valid = files::validate_manifest(*manifest); !valid) return std::unexpected(valid.error());
  return manifest;
}

Result<model::Meta> accept_meta(const json::Json& value, std::uint64_t now) {
  auto meta = model::read_meta(value);
  if (!meta) return meta;
  if (Status valid = model::validate_meta(*meta); !valid) return std::unexpected(valid.error());
  // A time in the past, however old, is the caller's expiry check.
  if (!meta->offered || *meta->offered > now + OFFER_CLOCK_TOLERANCE) return fail(std::string(INVALID_OFFER_TIME));
  return meta;
}

Result<std::vector<gallery::PreviewPair>> accept_preview_list(const json::Json& value) {
  if (!value.is_array()) return fail("Previews: expected an array of pairs.", ErrorKind::Invalid);
  std::vector<gallery::PreviewPair> pairs;
  for (const json::Json& item : value) {
    if (!item.is_array() || item.size() != 2) return fail("Previews: expected a pair of an index and a text.", ErrorKind::Invalid);
    auto index = json::to_u64(item[0], "preview index");
    if (!index) return std::unexpected(index.error());
    auto text = json::to_string(item[1], "preview image");
    if (!text) return std::unexpected(text.error());
    pairs.push_back({*index, std::move(*text)});
  }
  if (pairs.size() > gallery::MAX_PREVIEWS) return fail(std::string(INVALID_PREVIEWS));
  for (const gallery::PreviewPair& pair : pairs) {
    // The index found is one less than the length, hence the + 1; npos, from an empty text or one
    // of nothing but "=", becomes 0.
    std::size_t unpadded = pair.text.find_last_not_of('=');
    unpadded = unpadded == std::string::npos ? 0 : unpadded + 1;
    if (pair.text.empty() || pair.text.size() > MAX_PADDED_TEXT || unpadded > MAX_UNPADDED_TEXT) {
      return fail(std::string(INVALID_PREVIEWS));
    }
  }
  return pairs;
}

}  // namespace ostrel::net::detail
