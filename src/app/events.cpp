#include "app/events.hpp"

#include <string>
#include <utility>

#include "model/core.hpp"
#include "notifications/attention.hpp"
#include "notifications/offer_toast.hpp"
#include "notifications/sound.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::app {

std::atomic<bool> sound_playing{false};

namespace {

constexpr std::string_view MAIN_WINDOW = "main";
constexpr std::string_view CHAT_PREFIX = "chat-";

// Runs main-thread work of one event; a throw there would end the main loop, so it is dropped
// with the event.
template <class F>
void guarded(F&& work) noexcept {
  try {
    work();
  } catch (...) {
  }
}

// Holds the sound flag set until the sound job takes it over; clears it when dropped before
// that, so a job that never ran (the pool refused it, the runtime stopped) does not keep every
// later sound off.
class SoundStart {
 public:
  explicit SoundStart(std::atomic<bool>& flag) : flag_(&flag) {}
  SoundStart(SoundStart&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SoundStart& operator=(SoundStart&&) = delete;
  ~SoundStart() {
    if (flag_ != nullptr) flag_->store(false);
  }
  std::atomic<bool>* take() { return std::exchange(flag_, nullptr); }

 private:
  std::atomic<bool>* flag_;
};

runtime::Task<void> play_message_sound(SoundPlayer play, SoundStart start) {
  auto job = [play = std::move(play), start = std::move(start)]() mutable {
    std::atomic<bool>* flag = start.take();
    try {
      play(*flag);
    } catch (...) {
      flag->store(false);
    }
  };
  (void)co_await runtime::spawn_blocking(std::move(job));
}

void start_message_sound(const SinkServices& services) {
  auto core = services.app->state().get<model::Core>();
  if (!core || !core->social->message_sound_on()) return;
  if (sound_playing.exchange(true)) return;  // one is playing already
  SoundStart start(sound_playing);
  SoundPlayer play = services.play_sound ? services.play_sound : SoundPlayer(notifications::play_incoming_sound);
  try {
    runtime::spawn_detached(services.executor, play_message_sound(std::move(play), std::move(start)),
                            [](const Error&) {});
  } catch (...) {
    // Not started: the frame, and with it the start, is gone, which cleared the flag.
  }
}

// The conversation window of the message's friend flashes unless it has the focus; without one,
// the main window flashes.
void flash_for_message(const std::shared_ptr<desktop::AppHandle>& app, std::string peer) {
  app->post([app, chat = std::string(CHAT_PREFIX) + peer] {
    guarded([&] {
      if (!app->has_window(chat)) {
        (void)app->request_attention(MAIN_WINDOW);
        return;
      }
      // A failed focus query counts as not focused.
      const auto focused = app->has_focus(chat);
      if (focused && *focused) return;
      (void)app->request_attention(chat);
    });
  });
}

void send_to_all(const std::shared_ptr<desktop::AppHandle>& app, PageEvent event) {
  app->post([app, event = std::move(event)] { guarded([&] { (void)app->emit_all(event.name, event.payload); }); });
}

void forward(const SinkServices& services, model::CoreEvent& event) {
  if (auto page = page_event_of(event)) return send_to_all(services.app, std::move(*page));
  if (auto* message = std::get_if<model::event::Message>(&event)) {
    start_message_sound(services);
    flash_for_message(services.app, std::move(message->peer));
  } else if (auto* attention = std::get_if<model::event::Attention>(&event)) {
    notifications::draw_attention(services.app, std::move(attention->title), std::move(attention->body));
  } else if (auto* offer = std::get_if<model::event::Notify>(&event)) {
    services.tracker->spawn(services.executor, notifications::notify_offer(services.app, std::move(*offer)),
                            "offer toast");
  }
}

}  // namespace

std::optional<PageEvent> page_event_of(const model::CoreEvent& event) {
  using namespace model::event;
  if (std::holds_alternative<Change>(event)) return PageEvent{CHANGE_EVENT, nullptr};
  if (const auto* progress = std::get_if<Progress>(&event))
    return PageEvent{PROGRESS_EVENT, json::Json::array({progress->id, progress->bytes})};
  if (const auto* speed = std::get_if<Speed>(&event))
    return PageEvent{SPEED_EVENT, json::Json::array({speed->id, speed->bytes_per_second})};
  if (const auto* notice = std::get_if<Notice>(&event)) return PageEvent{NOTICE_EVENT, notice->text};
  return std::nullopt;
}

void forward_core_event(const SinkServices& services, model::CoreEvent event) noexcept {
  try {
    forward(services, event);
  } catch (...) {
    // The raiser is a transfer, a hello or the main loop itself: none of them may fail because
    // an event could not be shown.
  }
}

model::EventSink make_event_sink(SinkServices services) {
  return [services = std::move(services)](model::CoreEvent event) { forward_core_event(services, std::move(event)); };
}

}  // namespace ostrel::app
