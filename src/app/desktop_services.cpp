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
  return std::make_shared<Clipboard>([&app] { return std::make_unique<MainThreadClipboard>(app); });
}

std::shared_ptr<invite::UrlOpener> system_url_opener(desktop::App& app) {
  return std::make_shared<MainThreadOpener>(app);
}

}  // namespace ostrel::app
