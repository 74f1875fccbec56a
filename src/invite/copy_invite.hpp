#pragma once
// The invite command behind the main window's invite buttons: makes a one-time invite (a link,
// or an emoji code published at the record relay) and hands it over: on the clipboard, as an
// invitation text on the clipboard, or in a new e-mail.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "invite/seams.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::model {
class Core;
}

namespace ostrel::invite {

inline constexpr std::string_view MAIN_WINDOW = "main";
inline constexpr std::string_view OPEN_FRIENDS_LIST = "Open the friends list.";
inline constexpr std::string_view CANNOT_OPEN_MAIL = "Couldn't open your email app. Copy the invitation instead.";
inline constexpr std::string_view MAIL_SUBJECT = "Join me on Ostrel";
inline constexpr std::chrono::seconds PUBLISH_DEADLINE{8};

// The page's arguments: "emoji" and "delivery" (absent, "email", or another word).
struct CopyInviteArgs {
  bool emoji = false;
  std::optional<std::string> delivery;
};

// The page's answer [text, copied]: the link or the emoji code, and whether the text to deliver
// reached the clipboard (for "email": the mail program was started).
struct CopiedInvite {
  std::string text;
  bool copied = false;
};

// The invitation text around an emoji code, lines joined by "\n", with `download_site`.
std::string invitation_text(std::string_view code_text, std::string_view download_site);

// "mailto:?subject=...&body=..." with both form-encoded, every "+" then written "%20".
std::string mail_link(std::string_view body);

// The command. `window` is the calling window's label. `clipboard`, `urls` and `clock` must
// outlive the returned task; the publication is given PUBLISH_DEADLINE on `clock`.
runtime::Task<Result<CopiedInvite>> copy_invite(std::string window, std::shared_ptr<model::Core> core,
                                                ClipboardGuard& clipboard, UrlOpener& urls,
                                                runtime::Clock& clock, CopyInviteArgs args);

}  // namespace ostrel::invite
