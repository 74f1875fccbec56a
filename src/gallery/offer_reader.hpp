#pragma once
// Reading a reliable offer from its stream: the file list, the offer metadata and the image
// previews, each a length-prefixed JSON frame, checked in that order. The previews' pictures are
// re-encoded on the blocking pool under the image permit.
//
// `read_offer` runs in the task serving the stream; `Stream` is the receiving half (anything
// with `Task<Status> read_exact(std::span<std::uint8_t>)`, such as p2p::RecvStream). It has no
// deadline of its own: the caller bounds it. On an error the stream is left where reading
// stopped, for the caller to drop.

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "files/manifest.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/picks.hpp"
#include "gallery/preview.hpp"
#include "model/meta.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::gallery {

inline constexpr std::uint32_t MAX_MANIFEST_FRAME = 4'194'304;
inline constexpr std::uint32_t MAX_META_FRAME = 4'096;
inline constexpr std::uint32_t MAX_PREVIEWS_FRAME = 563'200;
// How far ahead of this clock an offer's time may be, in seconds.
inline constexpr std::uint64_t OFFER_CLOCK_TOLERANCE = 300;

inline constexpr std::string_view INVALID_OFFER_TIME = "Invalid offer time.";
inline constexpr std::string_view INVALID_PREVIEWS = "Invalid image previews.";

struct IncomingOffer {
  files::Manifest manifest;
  model::Meta meta;
  std::vector<PreviewPair> previews;  // at most 6, by item index, re-encoded here
};

namespace detail {

// STAND-IN for the message framing's frame reader, to be replaced by it once it lands: a 32-bit
// big-endian length, "Offer too large." above `limit` before the body is read or allocated,
// then exactly that many bytes (the stream's error when it ends early).
template <class Stream>
runtime::Task<Result<std::string>> read_frame_body(Stream& stream, std::uint32_t limit) {
  std::uint8_t head[4];
  Status got = co_await stream.read_exact(std::span<std::uint8_t>(head, 4));
  if (!got) co_return std::unexpected(got.error());
  std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                         (std::uint32_t{head[2]} << 8) | head[3];
  if (length > limit) co_return std::unexpected(Error("Offer too large."));
  std::string body(length, '\0');
  got = co_await stream.read_exact(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(body.data()), length));
  if (!got) co_return std::unexpected(got.error());
  co_return body;
}

// The steps of read_offer that need no stream, in their order.
Result<files::Manifest> accept_manifest(std::string_view body);
Result<model::Meta> accept_meta(std::string_view body, std::uint64_t now);
// The pairs of a Previews frame, checked as a list ("Invalid image previews.").
Result<std::vector<PreviewPair>> accept_preview_list(std::string_view body);

}  // namespace detail

template <class Stream>
runtime::Task<Result<IncomingOffer>> read_offer(Stream& stream) {
  auto body = co_await detail::read_frame_body(stream, MAX_MANIFEST_FRAME);
  if (!body) co_return std::unexpected(body.error());
  auto manifest = detail::accept_manifest(*body);
  if (!manifest) co_return std::unexpected(manifest.error());

  body = co_await detail::read_frame_body(stream, MAX_META_FRAME);
  if (!body) co_return std::unexpected(body.error());
  auto meta = detail::accept_meta(*body, base::unix_now());
  if (!meta) co_return std::unexpected(meta.error());

  body = co_await detail::read_frame_body(stream, MAX_PREVIEWS_FRAME);
  if (!body) co_return std::unexpected(body.error());
  auto pairs = detail::accept_preview_list(*body);
  if (!pairs) co_return std::unexpected(pairs.error());

  IncomingOffer offer{std::move(*manifest), std::move(*meta), {}};
  if (!pairs->empty()) {
    std::set<std::uint64_t> allowed = preview_indices(offer.manifest, MAX_PREVIEWS);
    offer.previews = co_await filter_offer_previews(std::move(allowed), std::move(*pairs));
  }
  co_return offer;
}

}  // namespace ostrel::gallery
