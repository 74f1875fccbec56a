// libFuzzer target: the body of a frame from a peer. Parses it under the frame's depth rule, then
// reads the value as each record a peer sends in a frame: a hello, a hello reply, a probe's
// transfer id, the previews of an offer. A hello or a reply that reads must come back the same
// from the text its writer gives.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/frame.hpp"
#include "net/hello.hpp"
#include "net/offer_edits.hpp"
#include "net/offer_reader.hpp"

namespace net = ostrel::net;
using ostrel::json::Json;

namespace {

// The frame a peer would get for `value`, read back as that peer reads it.
Json sent(const Json& value) {
  auto frame = net::detail::encode_frame(value, net::MAX_FRAME);
  if (!frame) std::abort();
  const std::uint8_t head[4] = {(*frame)[0], (*frame)[1], (*frame)[2], (*frame)[3]};
  if (net::detail::frame_length(head) != frame->size() - 4) std::abort();
  auto body = std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()).substr(4);
  auto again = net::detail::parse_frame_body(body);
  if (!again) std::abort();
  return std::move(*again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = net::detail::parse_frame_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  if (auto hello = net::read_hello(*value)) {
    (void)net::capabilities(net::capability_level(*hello));
    auto again = net::read_hello(sent(net::hello_json(*hello)));
    if (!again || again->name != hello->name || again->ticket != hello->ticket || again->caps != hello->caps) {
      std::abort();
    }
  }
  if (auto reply = net::read_reply(*value)) {
    auto again = net::read_reply(sent(net::reply_json(*reply)));
    if (!again || again->kind != reply->kind || again->name != reply->name || again->level() != reply->level()) {
      std::abort();
    }
  }
  (void)ostrel::json::to_string(*value, "text");
  if (auto pairs = net::detail::accept_preview_list(*value)) (void)net::check_previews(*pairs);
  return 0;
}
