/*
 * Keeps one optional route per byte value behind a mutex; 256 slots mean no byte can index out of
 * range.
 */
#include "net/message_table.hpp"

#include <string>
#include <utility>

namespace ostrel::net {

Status MessageTable::add(MessageKind kind, MessageRoute route) {
  std::lock_guard lock(mutex_);
  std::optional<MessageRoute>& slot = routes_[static_cast<std::uint8_t>(kind)];
  if (slot) {
    return fail("kind " + std::to_string(static_cast<int>(kind)) + " is served already", ErrorKind::Invalid);
  }
  slot = std::move(route);
  return {};
}

std::optional<MessageRoute> MessageTable::find(std::uint8_t byte) const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the handler runs without the lock held.
  return routes_[byte];
}

}  // namespace ostrel::net
