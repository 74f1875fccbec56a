#include "app/dialogs.hpp"

#include <utility>

#include "desktop/app.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::app {

namespace {

class SystemDialogs final : public Dialogs {
 public:
  explicit SystemDialogs(desktop::App& app) : app_(app) {}

  runtime::Task<Result<desktop::Chosen>> choose(desktop::ChooserRequest request) override {
    auto [sender, receiver] = runtime::oneshot<desktop::Chosen>();
    // The sender travels with the chooser: if the loop drops the closure, or the chooser is
    // never answered before the application ends, the receive below fails instead of hanging.
    auto answer = std::make_shared<runtime::OneshotSender<desktop::Chosen>>(std::move(sender));
    app_.post([&app = app_, request = std::move(request), answer = std::move(answer)]() mutable {
      desktop::show_file_chooser(app, request, [answer = std::move(answer)](desktop::Chosen chosen) {
        (void)answer->send(std::move(chosen));
      });
    });
    co_return co_await receiver.recv();
  }

 private:
  desktop::App& app_;
};

}  // namespace

std::shared_ptr<Dialogs> system_dialogs(desktop::App& app) { return std::make_shared<SystemDialogs>(app); }

}  // namespace ostrel::app
