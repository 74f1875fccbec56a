#include "net/endpoint.hpp"

#include <asio/this_coro.hpp>

#include <utility>

#include "invite/record_client.hpp"
#include "net/presence.hpp"
#include "net/queue_send.hpp"
#include "net/reliable/probe.hpp"
#include "net/service.hpp"
#include "net/tidy_receives.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::net {

namespace {

// Stand-in for the folder-sync responder: a session permit taken without waiting, then the
// connection closes (its last handle is dropped) since no folder requests are served yet.
runtime::Task<void> refuse_folder_session(p2p::Connection connection, CorePtr) {
  static runtime::Semaphore sessions(FOLDER_SESSION_LIMIT);
  auto permit = sessions.try_acquire();
  (void)permit;
  (void)connection;
  co_return;
}

// The library's preset, with every time of the endpoint (QUIC, dialling, the finder) on `clock`.
runtime::Task<Result<p2p::ReachableEndpoint>> bind_with_preset(crypto::SecretKey secret,
                                                               std::vector<std::string> alpns, runtime::Clock& clock) {
  p2p::EndpointConfig config = p2p::default_preset(secret, std::move(alpns));
  config.clock = &clock;
  config.endpoint.clock = &clock;
  co_return co_await config.bind();
}

// Fills what the caller left unset: the real transfer and record-client work, and stand-ins for
// the parts that are not built yet. The default bind runs on `clock`, Core's.
std::shared_ptr<const EndpointServices> with_defaults(EndpointServices services, const runtime::Executor& executor,
                                                      runtime::Clock& clock) {
  if (!services.bind) {
    services.bind = [&clock](const crypto::SecretKey& secret, std::vector<std::string> alpns) {
      return bind_with_preset(secret, std::move(alpns), clock);
    };
  }
  if (!services.serve_folder_stream) services.serve_folder_stream = refuse_folder_session;
  if (!services.start_flagged_deliveries) {
    services.start_flagged_deliveries = [executor](const CorePtr& core) { start_flagged_deliveries(executor, core); };
  }
  if (!services.probe_outgoing) {
    services.probe_outgoing = [executor](const CorePtr& core) { probe_outgoing(core, executor); };
  }
  if (!services.new_record_client) {
    services.new_record_client = [](const PeerEndpoint& endpoint) { return invite::new_record_client(endpoint.endpoint); };
  }
  return std::make_shared<const EndpointServices>(std::move(services));
}

void set_offline(model::Core& core, bool offline) {
  {
    auto state = core.lock();
    state->offline = offline;
  }
  core.changed();
}

}  // namespace

runtime::Task<Result<PeerEndpoint>> BindFunction::operator()(crypto::SecretKey secret,
                                                             std::vector<std::string> alpns) const {
  PeerEndpoint bound;
  if (with_finder_) {
    auto made = co_await with_finder_(secret, std::move(alpns));
    if (!made) co_return std::unexpected(made.error());
    bound.endpoint = made->endpoint();
    bound.reachable = std::move(*made);
  } else if (bare_) {
    auto made = co_await bare_(secret, std::move(alpns));
    if (!made) co_return std::unexpected(made.error());
    bound.endpoint = std::move(*made);
  } else {
    co_return fail("no way to bind the endpoint", ErrorKind::Invalid);
  }
  co_return bound;
}

runtime::Task<void> accept_connection(p2p::Incoming incoming, std::shared_ptr<runtime::Semaphore> pool, CorePtr core,
                                      std::shared_ptr<const EndpointServices> services) {
  runtime::Clock& clock = clock_of(*core);
  auto accepted = co_await runtime::timeout(clock, HANDSHAKE_TIMEOUT, incoming.accept());
  if (!accepted) co_return;  // handshake failed or the deadline passed: the attempt is dropped
  p2p::Connection connection = std::move(*accepted);
  // The permit is taken once the handshake is done; the last ones may have gone meanwhile, and the
  // connection is then closed as the attempt would have been refused.
  auto permit = pool->try_acquire();
  if (!permit) co_return;
  if (connection.alpn() == FOLDERS_ALPN) {
    co_await services->serve_folder_stream(std::move(connection), core);
  } else {
    co_await serve_connection(core, std::move(connection));
  }
  permit->release();
}

runtime::Task<void> run_endpoint(CorePtr core, EndpointServices given) {
  const runtime::Executor executor = co_await asio::this_coro::executor;
  runtime::Clock& clock = clock_of(*core);
  const std::shared_ptr<const EndpointServices> services = with_defaults(std::move(given), executor, clock);
  co_await tidy_receives(core);

  PeerEndpoint endpoint;
  for (;;) {
    std::vector<std::string> alpns{std::string(MAIN_ALPN), std::string(FOLDERS_ALPN)};
    auto made = co_await services->bind(core->identity.secret, std::move(alpns));
    if (made) {
      endpoint = std::move(*made);
      set_offline(*core, false);
      break;
    }
    set_offline(*core, true);
    const bool again = co_await runtime::sleep_or_shutdown(clock, core->closing, BIND_RETRY_PAUSE);
    if (!again) co_return;
  }

  endpoint.addresses = services->addresses;
  endpoint.executor = executor;
  if (services->on_bound) services->on_bound(endpoint);
  if (services->run_folder_task) core->tasks.spawn(executor, services->run_folder_task(core, endpoint), "shared folders");
  if (services->run_chat_delivery) core->tasks.spawn(executor, services->run_chat_delivery(core), "chat delivery");
  if (services->start_flagged_deliveries) services->start_flagged_deliveries(core);
  if (!core->record_client.is_set() && services->new_record_client) {
    auto client = services->new_record_client(endpoint);
    if (client) core->record_client.set(std::move(*client));  // refused when already set: dropped
  }

  const auto pool = std::make_shared<runtime::Semaphore>(ACCEPT_LIMIT);
  runtime::Interval ticker(clock, GREET_INTERVAL);
  for (bool running = true; running;) {
    auto won = co_await runtime::select_random(core->closing.cancelled(), ticker.tick(), core->greet.notified(),
                                               endpoint.endpoint.accept());
    switch (won.index) {
      case 0:
        running = false;
        break;
      case 1:
        greet_friends(core, endpoint);
        if (services->probe_outgoing) services->probe_outgoing(core);
        break;
      case 2:
        greet_friends(core, endpoint);
        break;
      default: {
        std::optional<p2p::Incoming>& incoming = won.get<3>();
        if (!incoming) {
          running = false;
          break;
        }
        if (pool->available() == 0) {
          incoming->refuse();
          break;
        }
        core->tasks.spawn(executor, accept_connection(std::move(*incoming), pool, core, services),
                          "accepting a connection");
        break;
      }
    }
  }
  if (endpoint.reachable) {
    co_await endpoint.reachable.close();  // stops publishing, then closes the endpoint
  } else {
    co_await endpoint.endpoint.close();
  }
}

}  // namespace ostrel::net
