/*
 * Turns one reading of the clipboard into a stored draft and a description of it under the same
 * token. The target is checked first, then the window's old draft goes, the clipboard is read, and
 * a lone image file gets a scaled picture made on the blocking pool. Storing comes last, followed
 * by a detached task that expires the draft. A failed check, read, job or store ends the command
 * with an error, whereas a picture that cannot be made only leaves that field empty.
 */
#include "sharing/clipboard_preview.hpp"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <cmath>

#include "base/codecs.hpp"
#include "gallery/decoder.hpp"
#include "gallery/image_kind.hpp"
#include "gallery/picture.hpp"
#include "model/helpers.hpp"
#include "model/window_label.hpp"
#include "net/links.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::sharing {

namespace {

// Files are described by name and size alone; their bytes stay in the content, which later moves
// into the draft. The picture is filled in by the caller.
ClipboardPreview describe(std::string token, const ClipboardContent& content) {
  ClipboardPreview preview{std::move(token), std::nullopt, {}, std::nullopt};
  if (const auto* text = std::get_if<ClipboardContent::Text>(&content.value)) {
    preview.text = text->text;
  } else {
    for (const ClipboardFile& file : std::get<ClipboardContent::Files>(content.value).files) {
      preview.files.emplace_back(file.name, file.data.size());
    }
  }
  return preview;
}

// The one pasted file that gets a picture: the only file, named as an image.
const ClipboardFile* previewed_file(const ClipboardContent& content) {
  const auto* files = std::get_if<ClipboardContent::Files>(&content.value);
  if (files == nullptr || files->files.size() != 1) return nullptr;
  // Only the name counts here. A file whose bytes turn out to be no picture still passes, and
  // make_paste_preview then gives nothing for it.
  if (!gallery::image_kind(std::string_view(files->files.front().name))) return nullptr;
  return &files->files.front();
}

}  // namespace

json::Json preview_json(const ClipboardPreview& preview) {
  json::Json files = json::Json::array();
  for (const auto& [name, size] : preview.files) files.push_back(json::Json::array({name, size}));
  json::Json out = json::Json::object();
  out["token"] = preview.token;
  out["text"] = preview.text ? json::Json(*preview.text) : json::Json(nullptr);
  out["files"] = std::move(files);
  out["png"] = preview.png ? json::Json(*preview.png) : json::Json(nullptr);
  return out;
}

Result<model::EndpointId> check_paste_target(model::Core& core, std::string_view window, std::string_view peer) {
  // A parse failure is held back so that the window is judged first: an unreadable peer gives
  // CHOOSE_A_FRIEND in a conversation window but NOT_A_FRIEND in the main one.
  auto wanted = model::parse_endpoint_id(peer);
  if (window != MAIN_WINDOW_LABEL) {
    auto own = model::chat_window_peer(window);
    if (!own) return std::unexpected(std::move(own.error()));
    if (!wanted || *wanted != *own) return fail(std::string(CHOOSE_A_FRIEND));
  }
  if (!wanted) return fail(std::string(net::NOT_A_FRIEND));
  auto state = core.lock();
  if (!net::require_friend(state->profile, *wanted)) return fail(std::string(net::NOT_A_FRIEND));
  return *wanted;
}

std::pair<std::uint32_t, std::uint32_t> fit_preview_box(std::uint32_t width, std::uint32_t height) {
  // The smaller factor keeps both sides inside the box: 1920 x 1080 gives min(0.5, 0.67) and so
  // 960 x 540. For 1 x 4000 the factor is 0.18, the width rounds to 0 and is raised to 1.
  const double factor = std::min(double(PREVIEW_BOX_WIDTH) / width, double(PREVIEW_BOX_HEIGHT) / height);
  auto side = [factor](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(v * factor)));
  };
  return {side(width), side(height)};
}

std::optional<std::string> make_paste_preview(ByteView data) {
  // The bytes choose the decoder, so a wrong image extension does not matter.
  auto kind = gallery::sniff_image_kind(data);
  if (!kind) return std::nullopt;
  auto decoder = gallery::open_image_decoder(Bytes(data.begin(), data.end()), *kind, PREVIEW_MAX_SIDE,
                                             PREVIEW_DECODER_MEMORY);
  if (!decoder) return std::nullopt;
  auto image = (*decoder)->decode();
  if (!image) return std::nullopt;
  auto [width, height] = fit_preview_box(image->width, image->height);
  gallery::Image fitted = gallery::resize_picture(*image, width, height);
  auto png = gallery::encode_png(fitted);
  if (!png) return std::nullopt;
  return base::base64_encode(*png);
}

runtime::Task<Result<ClipboardPreview>> clipboard_preview(std::string window, std::shared_ptr<model::Core> core,
                                                          std::shared_ptr<Drafts> drafts,
                                                          std::shared_ptr<ClipboardSource> source, std::string peer) {
  auto target = check_paste_target(*core, window, peer);
  if (!target) co_return std::unexpected(std::move(target.error()));
  drafts->remove(window);

  // The lock is a temporary that ends with this statement, so it is not held across the waits
  // below.
  runtime::Clock& clock = *core->lock()->clock;
  auto content = co_await read_clipboard(std::move(source), clock);
  if (!content) co_return std::unexpected(std::move(content.error()));
  ClipboardPreview preview = describe(model::random_id(), *content);

  if (previewed_file(*content) != nullptr) {
    // The content goes to the job and comes back, so a large file is never copied.
    auto picture = [content = std::move(*content)]() mutable {
      // Looked up again in the job's own content, and finished before that content moves out,
      // because the decoder's input is copied from the file's bytes.
      std::optional<std::string> png = make_paste_preview(previewed_file(content)->data);
      return std::make_pair(std::move(content), std::move(png));
    };
    auto made = co_await runtime::spawn_blocking(std::move(picture));
    // This is a failure of the job itself; a picture that did not decode arrives as an empty
    // second value and the paste goes on.
    if (!made) co_return std::unexpected(std::move(made.error()));
    content = std::move(made->first);
    preview.png = std::move(made->second);
  }

  // The lifetime starts here, so time spent reading and decoding does not shorten it.
  Draft draft{*target, preview.token, std::move(*content), clock.now() + DRAFT_LIFETIME};
  if (Status stored = drafts->store(window, std::move(draft)); !stored) co_return std::unexpected(stored.error());
  runtime::spawn_detached(co_await asio::this_coro::executor, expire_draft(drafts, clock, window, preview.token));
  co_return preview;
}

}  // namespace ostrel::sharing
