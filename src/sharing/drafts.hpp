#pragma once
// Clipboard drafts: what one paste read, kept in memory under the label of the window that
// pasted until that window sends it, drops it, pastes again, closes or loses the focus, or
// DRAFT_LIFETIME has passed.
//
// One Drafts object serves the whole process (the shell manages it). Its mutex is held for one
// map operation at a time and never while anything else is locked or awaited. At most
// MAX_DRAFTS drafts exist at once across all windows.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ostrel::sharing {

inline constexpr std::size_t MAX_DRAFTS = 4;
inline constexpr std::chrono::seconds DRAFT_LIFETIME{120};
inline constexpr std::string_view CLOSE_ANOTHER_PREVIEW = "Close another preview first.";
inline constexpr std::string_view PASTE_AGAIN = "Paste again to preview.";

// Allocates like std::allocator but leaves new bytes unset instead of zeroing them: a pasted
// file's buffer is filled by a read at once, and zeroing 128 MiB first costs a pass over memory.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT: converts as std::allocator does
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using FileBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

inline FileBytes file_bytes(ByteView bytes) { return FileBytes(bytes.begin(), bytes.end()); }

// One pasted file: its own name (a portable name, no folders) and its whole content.
struct ClipboardFile {
  std::string name;
  FileBytes data;
};

// What a paste read: a text of 1 to 4096 bytes, kept as read, or 1 to 32 files of at most
// 128 MiB together (a copied picture is one file, "Clipboard.png").
struct ClipboardContent {
  struct Text {
    std::string text;
  };
  struct Files {
    std::vector<ClipboardFile> files;
  };
  std::variant<Text, Files> value;
};

struct Draft {
  model::EndpointId peer;  // the friend the paste is for
  std::string token;       // a random id the page must present to use the draft
  ClipboardContent content;
  runtime::Clock::time_point expires;
};

class Drafts {
 public:
  // Keeps `draft` under `label`, replacing that window's draft; CLOSE_ANOTHER_PREVIEW when
  // MAX_DRAFTS are kept already (the window's own included), and nothing is kept then.
  Status store(const std::string& label, Draft draft);
  // The window's draft, taken out, when its token and peer match and `now` is before its expiry;
  // otherwise PASTE_AGAIN, and a draft that is there stays.
  Result<Draft> take(std::string_view label, const model::EndpointId& peer, std::string_view token,
                     runtime::Clock::time_point now);
  // Drops the window's draft, if any.
  void remove(std::string_view label);
  // Drops the window's draft only if it is still the one with `token`.
  void remove_if_token(std::string_view label, std::string_view token);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Draft> drafts_;
};

// The operations under the names the window-event handler and the commands use.
Result<Draft> take_draft(Drafts& drafts, std::string_view label, const model::EndpointId& peer, std::string_view token,
                         runtime::Clock::time_point now);
void remove_draft(Drafts& drafts, std::string_view label);

// Sleeps DRAFT_LIFETIME on `clock`, then drops the window's draft if it still carries `token`:
// a newer paste of the same window is left alone. A plain task, not tied to closing; `clock`
// must outlive it.
runtime::Task<void> expire_draft(std::shared_ptr<Drafts> drafts, runtime::Clock& clock, std::string label,
                                 std::string token);

}  // namespace ostrel::sharing
