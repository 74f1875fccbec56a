#pragma once
// What Core reports to the shell. The EventSink takes one event by value, returns at once, may be
// called from any thread, and is called only after every lock of Core is released.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "runtime/cancel.hpp"

namespace ostrel::model {

namespace event {
// A friend's new conversation message was stored. Raise it without holding the conversation
// lock: the sink asks the conversation store whether message sounds are on.
struct Message {
  std::string peer;  // the friend's endpoint id, 64 lower-case hexadecimal digits
};
// State changed; pages reload what they show.
struct Change {};
struct Progress {
  std::string id;
  std::uint64_t bytes = 0;
};
struct Speed {
  std::string id;
  std::uint64_t bytes_per_second = 0;
};
struct Attention {
  std::string title;
  std::string body;
};
// An incoming offer to toast while `token` is not cancelled.
struct Notify {
  std::string id;
  std::string title;
  std::string body;
  runtime::CancellationToken token;
};
struct Notice {
  std::string text;
};
}  // namespace event

using CoreEvent = std::variant<event::Message, event::Change, event::Progress, event::Speed,
                               event::Attention, event::Notify, event::Notice>;
using EventSink = std::function<void(CoreEvent)>;

}  // namespace ostrel::model
