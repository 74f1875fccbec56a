#pragma once
// The paste preview ("clipboard_preview"): the clipboard read once, checked, kept as the calling
// window's draft, and described to the compose sheet. Nothing is sent here; "clipboard_decide"
// (sharing/clipboard_send.hpp) sends exactly the draft.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "model/core.hpp"
#include "runtime/task.hpp"
#include "sharing/clipboard_read.hpp"
#include "sharing/drafts.hpp"

namespace ostrel::sharing {

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr std::string_view CHOOSE_A_FRIEND = "Choose a friend.";
// The preview picture fits this box, enlarged when it is smaller.
inline constexpr std::uint32_t PREVIEW_BOX_WIDTH = 960;
inline constexpr std::uint32_t PREVIEW_BOX_HEIGHT = 720;
inline constexpr std::uint32_t PREVIEW_MAX_SIDE = 16'384;
inline constexpr std::uint64_t PREVIEW_DECODER_MEMORY = 150'000'000;

// The command's answer. In JSON {"token", "text" (or null), "files" ([name, size] pairs),
// "png" (standard padded base64 of a PNG, or null)}, in that order.
struct ClipboardPreview {
  std::string token;
  std::optional<std::string> text;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::optional<std::string> png;
};
json::Json preview_json(const ClipboardPreview& preview);

// The window and friend rule of a paste: "main" may paste for any friend, a conversation window
// only for its own ("Open a conversation." for any other window, "Choose a friend." for another
// friend), and the peer must be a friend ("This person isn't in your friends list."). Gives the
// friend. Holds Core's main lock for the contact lookup only.
Result<model::EndpointId> check_paste_target(model::Core& core, std::string_view window, std::string_view peer);

// The size a picture of `width` x `height` gets in the preview box: both sides scaled by
// min(960 / width, 720 / height), rounded, each at least 1. Pure.
std::pair<std::uint32_t, std::uint32_t> fit_preview_box(std::uint32_t width, std::uint32_t height);

// Blocking: the preview picture of `data` as base64 PNG text, or nothing when its bytes are no
// picture that decodes within 16,384 px a side and 150,000,000 bytes.
std::optional<std::string> make_paste_preview(ByteView data);

// The whole command. The clipboard is read through `source` on Core's clock; the window's earlier
// draft is gone once the window check has passed, whatever happens next.
runtime::Task<Result<ClipboardPreview>> clipboard_preview(std::string window, std::shared_ptr<model::Core> core,
                                                          std::shared_ptr<Drafts> drafts,
                                                          std::shared_ptr<ClipboardSource> source, std::string peer);

}  // namespace ostrel::sharing
