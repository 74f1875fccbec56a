/*
 * Turns the end of a handle's life into the shutdown or close of its core.
 */
#include "p2p/detail/quic.hpp"

#include <mutex>

namespace ostrel::p2p::detail {

EndpointHandle::~EndpointHandle() {
  if (core) core->shut_down();
}

ConnHandle::~ConnHandle() {
  if (!core) return;
  {
    std::lock_guard lock(*core->endpoint->mutex);
    core->close_locked(CloseReason::Kind::LocalClose, 0, "");
  }
  // Only after the unlock, since these drops may free the mutex.
  core.reset();
  endpoint.reset();
}

}  // namespace ostrel::p2p::detail
