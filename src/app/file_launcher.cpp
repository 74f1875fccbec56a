/*
 * Turns a path into a file URI, then either opens it with its default application or shows it in
 * the file manager. Opening goes through run_on_main, which posts a closure and blocks on a future
 * until the closure's status arrives; showing an item runs directly on the calling thread. A path
 * that yields no URI fails before either step.
 */
#include "app/file_launcher.hpp"

#include <functional>
#include <future>
#include <string>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/file_manager.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/open_uri.hpp"

namespace ostrel::app {

namespace {

using Poster = std::function<void(std::function<void()>)>;

// The answer of one main-thread run; a closure the loop drops unrun answers MAIN_LOOP_GONE.
class Reply {
 public:
  std::future<Status> future() { return promise_.get_future(); }
  void set(Status status) {
    promise_.set_value(std::move(status));
    answered_ = true;
  }
  ~Reply() {
    if (!answered_) promise_.set_value(fail(std::string(MAIN_LOOP_GONE)));
  }

 private:
  std::promise<Status> promise_;
  bool answered_ = false;
};

// Runs `fn` on the main thread and blocks the calling (blocking-pool) thread until it ran.
Status run_on_main(const Poster& post, std::function<Status()> fn) {
  // Waiting here for a posted closure would hang, since this is the one thread that could run it;
  // so the call is made in place.
  if (desktop::on_main_thread()) return fn();
  // std::function needs a copyable closure and a promise can only be moved, hence the shared
  // pointer.
  auto reply = std::make_shared<Reply>();
  std::future<Status> answer = reply->future();
  post([reply, fn = std::move(fn)] { reply->set(fn()); });
  return answer.get();
}

class DesktopLauncher final : public gallery::Launcher {
 public:
  explicit DesktopLauncher(Poster post) : post_(std::move(post)) {}

  Status open(const std::filesystem::path& path) override {
    auto uri = desktop::file_uri(path);
    if (!uri) return std::unexpected(std::move(uri.error()));
    return run_on_main(post_, [uri = std::move(*uri)] { return desktop::open_uri(uri); });
  }

  Status show_item(const std::filesystem::path& path) override {
    auto uri = desktop::file_uri(path);
    if (!uri) return std::unexpected(std::move(uri.error()));
    return desktop::show_items(*uri);
  }

 private:
  Poster post_;
};

}  // namespace

std::shared_ptr<gallery::Launcher> system_launcher(desktop::App& app) {
  // The launcher stores only the poster, not a reference to `app`.
  return std::make_shared<DesktopLauncher>(app.poster());
}

}  // namespace ostrel::app
