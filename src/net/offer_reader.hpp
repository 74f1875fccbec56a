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
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "files/manifest.hpp"
#include "gallery/image_permit.hpp"
#include "gallery/picks.hpp"
#include "gallery/preview.hpp"
#include "model/meta.hpp"
#include "net/frame.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::net {

// How far ahead of this clock an offer's time may be, in seconds.
inline constexpr std::uint64_t OFFER_CLOCK_TOLERANCE = 300;

inline constexpr std::string_view INVALID_OFFER_TIME = "Invalid offer time.";
inline constexpr std::string_view INVALID_PREVIEWS = "Invalid image previews.";

struct IncomingOffer {
  files::Manifest manifest;
  model::Meta meta;
  std::vector<gallery::PreviewPair> previews;  // at most 6, by item index, re-encoded here
};

namespace detail {

// The steps of read_offer that need no stream, in their order.
Result<files::Manifest> accept_manifest(std::string_view body);
Result<model::Meta> accept_meta(const json::Json& value, std::uint64_t now);
// The pairs of a Previews frame, checked as a list ("Invalid image previews.").
Result<std::vector<gallery::PreviewPair>> accept_preview_list(const json::Json& value);

}  // namespace detail

template <class Stream>
runtime::Task<Result<IncomingOffer>> read_offer(Stream& stream) {
  auto body = co_await read_frame_body(stream, MAX_MANIFEST_FRAME);
  if (!body) co_return std::unexpected(body.error());
  auto manifest = detail::accept_manifest(*body);
  if (!manifest) co_return std::unexpected(manifest.error());

  auto value = co_await read_frame(stream, MAX_META_FRAME);
  if (!value) co_return std::unexpected(value.error());
  auto meta = detail::accept_meta(*value, base::unix_now());
  if (!meta) co_return std::unexpected(meta.error());

  value = co_await read_frame(stream, MAX_PREVIEWS_FRAME);
  if (!value) co_return std::unexpected(value.error());
  auto pairs = detail::accept_preview_list(*value);
  if (!pairs) co_return std::unexpected(pairs.error());

  IncomingOffer offer{std::move(*manifest), std::move(*meta), {}};
  if (!pairs->empty()) {
    std::set<std::uint64_t> allowed = gallery::preview_indices(offer.manifest, gallery::MAX_PREVIEWS);
    offer.previews = co_await gallery::filter_offer_previews(std::move(allowed), std::move(*pairs));
  }
  co_return offer;
}

}  // namespace ostrel::net
