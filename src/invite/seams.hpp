#pragma once
// What the invite command needs of the desktop: the system clipboard behind the shell's shared
// clipboard guard, and opening a URL with the system's default handler. The desktop layer
// implements the handle and the opener (GTK's clipboard, GIO's default handler); tests record.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace ostrel::invite {

// The system clipboard's text half. The implementation hops to the thread that owns the
// clipboard and never blocks that thread while another program answers.
class ClipboardHandle {
 public:
  virtual ~ClipboardHandle() = default;
  // Puts `text` on the clipboard as plain text; false when that failed.
  virtual runtime::Task<bool> set_text(std::string text) = 0;
  // The clipboard's text; nothing when it holds no text (an image, nothing at all) or reading
  // failed.
  virtual runtime::Task<std::optional<std::string>> read_text() = 0;
};

// The shell's clipboard guard: serialises every use of the system clipboard and keeps its
// handle, made on first use. Shared by reference between the commands; any task.
class ClipboardGuard {
 public:
  // Makes the handle; null when there is no clipboard.
  using MakeHandle = std::function<std::unique_ptr<ClipboardHandle>()>;
  explicit ClipboardGuard(MakeHandle make) : make_(std::move(make)) {}

  // Under the guard: makes the handle if there is none yet, then writes `text` as plain text.
  // False when no handle could be made or the write failed.
  runtime::Task<bool> set_text(std::string text) {
    auto held = co_await mutex_.lock();
    if (!handle_ && make_) handle_ = make_();
    if (!handle_) co_return false;
    co_return co_await handle_->set_text(std::move(text));
  }

  // Under the guard: makes the handle if there is none yet, then reads the clipboard's text.
  // Nothing when no handle could be made or there is no text.
  runtime::Task<std::optional<std::string>> read_text() {
    auto held = co_await mutex_.lock();
    if (!handle_ && make_) handle_ = make_();
    if (!handle_) co_return std::nullopt;
    co_return co_await handle_->read_text();
  }

 private:
  runtime::AsyncMutex mutex_;
  MakeHandle make_;
  std::unique_ptr<ClipboardHandle> handle_;  // guarded by mutex_
};

// Opens a URL ("mailto:...") with the system's default handler.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual runtime::Task<Status> open_url(std::string url) = 0;
};

}  // namespace ostrel::invite
