#include "app/desktop_services.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/state.hpp"
#include "desktop/app.hpp"
#include "desktop/clipboard.hpp"
#include "desktop/open_uri.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::app {

namespace {

class MainThreadClipboard final : public invite::ClipboardHandle {
 public:
  explicit MainThreadClipboard(desktop::App& app) : app_(app) {}

  runtime::Task<bool> set_text(std::string text) override {
    auto write = [text = std::move(text)] { return desktop::set_clipboard_text(text); };
    auto written = co_await runtime::post_to(app_, std::move(write));
    co_return written.has_value() && *written;
  }

  runtime::Task<std::optional<std::string>> read_text() override {
    using Text = std::optional<std::string>;
    auto [sender, receiver] = runtime::oneshot<Text>();
    auto reply = std::make_shared<runtime::OneshotSender<Text>>(std::move(sender));
    // GTK answers from the main loop once the owning program has; a closure dropped unrun (the
    // application is going) drops the sender, which reads as no text.
    app_.post([reply] { desktop::request_clipboard_text([reply](Text text) { (void)reply->send(std::move(text)); }); });
    auto text = co_await receiver.recv();
    if (!text) co_return std::nullopt;
    co_return std::move(*text);
  }

 private:
  desktop::App& app_;
};

// Pastes read the clipboard with GTK's asynchronous requests on the main thread, so an owner that
// is slow to answer holds up nothing but the paste.
class MainThreadClipboardReader final : public sharing::ClipboardSource {
 public:
  explicit MainThreadClipboardReader(desktop::App& app) : app_(app) {}

  runtime::Task<std::optional<Bytes>> read(sharing::ClipboardFormat format) override {
    using Sender = runtime::OneshotSender<std::optional<Bytes>>;
    auto [sender, receiver] = runtime::oneshot<std::optional<Bytes>>();
    auto ask = [format, sender = std::make_shared<Sender>(std::move(sender))] {
      // A paste that stopped waiting has dropped its receiver; the answer is then let go.
      auto answer = [sender](std::optional<Bytes> bytes) { (void)sender->send(std::move(bytes)); };
      if (format == sharing::ClipboardFormat::Text) {
        desktop::request_clipboard_text([answer](std::optional<std::string> text) {
          answer(text ? std::optional<Bytes>(to_bytes(*text)) : std::nullopt);
        });
      } else {
        desktop::request_clipboard_contents(std::string(target_of(format)), answer);
      }
    };
    app_.post(std::move(ask));
    auto answered = co_await receiver.recv();
    if (!answered) co_return std::nullopt;  // the application dropped the request unasked
    co_return std::move(*answered);
  }

 private:
  static std::string_view target_of(sharing::ClipboardFormat format) {
    switch (format) {
      case sharing::ClipboardFormat::CopiedFiles: return "x-special/gnome-copied-files";
      case sharing::ClipboardFormat::UriList: return "text/uri-list";
      case sharing::ClipboardFormat::Png: return "image/png";
      case sharing::ClipboardFormat::Text: break;
    }
    return "UTF8_STRING";
  }

  desktop::App& app_;
};

class MainThreadOpener final : public invite::UrlOpener {
 public:
  explicit MainThreadOpener(desktop::App& app) : app_(app) {}

  runtime::Task<Status> open_url(std::string url) override {
    auto open = [url = std::move(url)] { return desktop::open_uri(url); };
    auto opened = co_await runtime::post_to(app_, std::move(open));
    co_return opened;
  }

 private:
  desktop::App& app_;
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard(desktop::App& app) {
  return std::make_shared<Clipboard>([&app] { return std::make_unique<MainThreadClipboard>(app); },
                                     std::make_shared<MainThreadClipboardReader>(app));
}

std::shared_ptr<invite::UrlOpener> system_url_opener(desktop::App& app) {
  return std::make_shared<MainThreadOpener>(app);
}

}  // namespace ostrel::app
