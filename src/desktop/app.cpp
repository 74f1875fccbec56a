#include "desktop/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cassert>
#include <thread>

#include "desktop/drops.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/view_bridge.hpp"

namespace ostrel::desktop {

namespace {

std::atomic<bool> main_thread_known{false};
std::thread::id main_thread_id;

}  // namespace

bool on_main_thread() {
  return !main_thread_known.load(std::memory_order_acquire) || std::this_thread::get_id() == main_thread_id;
}

void detail::mark_main_thread() {
  main_thread_id = std::this_thread::get_id();
  main_thread_known.store(true, std::memory_order_release);
}

// The closures posted to the main thread, in order. One idle source drains the queue whenever
// it is not empty; the queue outlives the App for posters still holding it, which then destroy
// their closure at once.
struct App::PostQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> closures;
  bool scheduled = false;
  bool closed = false;

  static gboolean drain(gpointer data) {
    auto* self = static_cast<std::shared_ptr<PostQueue>*>(data);
    PostQueue& q = **self;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(q.mutex);
        if (q.closures.empty() || q.closed) {
          q.scheduled = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(q.closures.front());
        q.closures.pop_front();
      }
      fn();
    }
  }

  static void push(const std::shared_ptr<PostQueue>& queue, std::function<void()> fn) {
    bool schedule = false;
    {
      std::lock_guard lock(queue->mutex);
      if (queue->closed) return;  // `fn` is destroyed on return, outside the lock
      queue->closures.push_back(std::move(fn));
      schedule = !queue->scheduled;
      queue->scheduled = true;
    }
    if (schedule) {
      g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<PostQueue>(queue),
                      [](gpointer p) { delete static_cast<std::shared_ptr<PostQueue>*>(p); });
    }
  }
};

App::App(PageSource pages)
    : queue_(std::make_shared<PostQueue>()), bridge_(std::make_shared<detail::BridgeHandlers>()) {
  // An ephemeral context keeps no cache, cookies or storage on disk: the pages are the
  // program's own and need none, and nothing is written before the data directory is known.
  context_ = webkit_web_context_new_ephemeral();
  register_page_scheme(context_, std::move(pages));
}

Result<std::unique_ptr<App>> App::init(PageSource pages) {
  // Positions, keep-above and work areas behave only on X11 (XWayland under Wayland).
  gdk_set_allowed_backends("x11");
  // The windows' class, which the desktop entry names, so window lists match them to its name
  // and icon.
  g_set_prgname("ostrel");
  gdk_set_program_class("Ostrel");
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string(NO_DISPLAY));
  detail::mark_main_thread();
  return std::unique_ptr<App>(new App(std::move(pages)));
}

App::~App() {
  assert(on_main_thread());
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    dropped.swap(queue_->closures);
  }
  dropped.clear();  // destroyed unrun, here on the main thread
  windows_.clear();
  g_object_unref(context_);
}

void App::post(std::function<void()> fn) { PostQueue::push(queue_, std::move(fn)); }

std::function<void(std::function<void()>)> App::poster() const {
  return [queue = queue_](std::function<void()> fn) { PostQueue::push(queue, std::move(fn)); };
}

Result<Window*> App::create_window(const WindowConfig& config) {
  assert(on_main_thread());
  if (windows_.contains(config.label)) return fail("A window with this label is already open.");
  auto window = std::make_unique<Window>(context_, config, [this](Window& made) {
    made.keep_bridge_link(detail::attach_bridge(bridge_, poster(), made));
  });
  window->set_app_handler([this](Window& w, WindowEvent& event) {
    if (window_hook_) window_hook_(w, event);
    // The page hears of a drag after the native handlers, so a drop is remembered before the page
    // can ask for it.
    detail::send_drag_to_page(*this, w, event);
  });
  Window* raw = window.get();
  windows_.emplace(config.label, std::move(window));
  return raw;
}

Window* App::window(std::string_view label) const {
  assert(on_main_thread());
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

void App::close_window(std::string_view label) {
  assert(on_main_thread());
  auto it = windows_.find(label);
  if (it != windows_.end()) windows_.erase(it);
}

std::vector<Window*> App::windows() const {
  assert(on_main_thread());
  std::vector<Window*> all;
  for (const auto& [label, window] : windows_) all.push_back(window.get());
  return all;
}

void App::set_default_icon(const TrayImage& icon) {
  assert(on_main_thread());
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GdkPixbuf* copy = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height);
  const int stride = gdk_pixbuf_get_rowstride(copy);
  guchar* pixels = gdk_pixbuf_get_pixels(copy);
  const std::size_t row_bytes = static_cast<std::size_t>(icon.width) * 4;
  for (int row = 0; row < icon.height; ++row) {
    std::copy_n(icon.rgba.data() + row * row_bytes, row_bytes, pixels + static_cast<std::size_t>(row) * stride);
  }
  gtk_window_set_default_icon(copy);
  g_object_unref(copy);
}

void App::set_window_event_hook(std::function<void(Window&, WindowEvent&)> hook) {
  assert(on_main_thread());
  window_hook_ = std::move(hook);
}

void App::set_run_event_hook(std::function<void(RunEvent&)> hook) {
  assert(on_main_thread());
  hook_ = std::move(hook);
}

void App::request_exit(std::optional<int> code) {
  post([this, code] { handle_exit_request(code); });
}

void App::handle_exit_request(std::optional<int> code) {
  RunEvent event{RunEvent::Kind::ExitRequested, code};
  if (hook_) hook_(event);
  if (event.held) return;
  exit_code_ = code.value_or(0);
  if (running_) gtk_main_quit();
}

int App::run() {
  assert(on_main_thread());
  post([this] {
    RunEvent ready{RunEvent::Kind::Ready, std::nullopt};
    if (hook_) hook_(ready);
  });
  running_ = true;
  if (!exit_code_) gtk_main();
  running_ = false;
  return exit_code_.value_or(0);
}

}  // namespace ostrel::desktop
