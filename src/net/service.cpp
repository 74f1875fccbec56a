#include "net/service.hpp"

#include <asio/this_coro.hpp>

#include <optional>
#include <utility>

#include "net/dispatch.hpp"
#include "net/links.hpp"
#include "net/protocol.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::net {

namespace {

// Whether the peer's live link is this very connection.
bool is_live_link(model::Core& core, const model::EndpointId& peer, const p2p::Connection& connection) {
  auto state = core.lock();
  auto live = net::live_link(*state, peer);
  return live && *live == connection;
}

// Removes the peer's link if it holds this connection; true when it did.
bool drop_link_of(model::Core& core, const model::EndpointId& peer, const p2p::Connection& connection) {
  auto state = core.lock();
  auto found = state->links.find(peer);
  if (found == state->links.end()) return false;
  auto held = link_connection(found->second);
  if (!held || !(*held == connection)) return false;
  state->links.erase(found);
  return true;
}

}  // namespace

runtime::Task<void> serve_stream(runtime::Permit permit, CorePtr core, p2p::Connection connection,
                                 p2p::SendStream send, p2p::RecvStream recv, runtime::Clock& clock) {
  Status handled = co_await handle_message(core, connection, send, recv, clock);
  (void)handled;  // work a peer started fails without a trace
  permit.release();
}

runtime::Task<void> serve_connection(CorePtr core, p2p::Connection connection) {
  const model::EndpointId peer = to_model_id(connection.remote_id());
  runtime::Clock& clock = clock_of(*core);
  runtime::Semaphore streams(STREAM_LIMIT);
  const runtime::Executor executor = co_await asio::this_coro::executor;

  for (;;) {
    auto won = co_await runtime::select_biased(connection.accept_bi(), clock.sleep_until(clock.now() + IDLE_WAIT));
    if (won.index == 0) {
      Result<p2p::BiStream>& accepted = won.get<0>();
      if (!accepted) break;  // closed by either side, timed out or lost
      auto permit = streams.try_acquire();
      if (!permit) continue;  // dropping both halves refuses the stream unanswered
      core->tasks.spawn(executor,
                        serve_stream(std::move(*permit), core, connection, std::move(accepted->send),
                                     std::move(accepted->recv), clock),
                        "serving a stream");
      continue;
    }
    if (streams.available() < STREAM_LIMIT) continue;  // a stream is still being served
    if (is_live_link(*core, peer, connection)) continue;
    connection.close(CLOSE_CODE, IDLE);
    break;
  }

  if (drop_link_of(*core, peer, connection)) core->changed();
}

void start_connection_service(const CorePtr& core, const p2p::Connection& connection,
                              const runtime::Executor& executor) {
  core->tasks.spawn(executor, serve_connection(core, connection), "serving a connection");
}

}  // namespace ostrel::net
