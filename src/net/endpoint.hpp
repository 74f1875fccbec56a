#pragma once
// The endpoint task: it owns the installation's peer endpoint, greets friends on a 9 s grid,
// accepts incoming connections (at most 72 at a time) and closes the endpoint when Core closes.
//
// `run_endpoint` is spawned once by the shell after Core is loaded and is the only task of this
// module that shut-down awaits. Everything else it starts (hello tasks, accept tasks, connection
// services) runs detached and ends with its connection or with Core's closing token.
//
// The work that other modules will own (the folder task, the chat delivery, the resumption of
// saved transfers, the probes, the folder responder) is reached through `EndpointServices`,
// whose defaults stand in until those modules are wired.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "crypto/secure.hpp"
#include "net/peer_endpoint.hpp"
#include "net/protocol.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/preset.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace ostrel::net {

inline constexpr std::chrono::seconds BIND_RETRY_PAUSE{12};
inline constexpr std::chrono::seconds GREET_INTERVAL{9};
// Incoming connections served at once. Only connections whose handshake is done count: the
// endpoint keeps handshakes in progress to a few places of their own, so a flood of attempts that
// never finish cannot take the places of friends.
inline constexpr std::size_t ACCEPT_LIMIT = 72;
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{12};
// Incoming folder-sync sessions served at once.
inline constexpr std::size_t FOLDER_SESSION_LIMIT = 4;

// How the endpoint task binds: a function of the secret key and the protocol identifiers that
// gives either the endpoint with its finder (as the library's default preset does) or a bare
// endpoint, which is then reached only through an address book. Either form may be assigned.
class BindFunction {
 public:
  using WithFinder = std::function<runtime::Task<Result<p2p::ReachableEndpoint>>(const crypto::SecretKey& secret,
                                                                                 std::vector<std::string> alpns)>;
  using Bare = std::function<runtime::Task<Result<p2p::Endpoint>>(const crypto::SecretKey& secret,
                                                                  std::vector<std::string> alpns)>;

  BindFunction() = default;
  template <class F>
    requires std::is_invocable_v<F&, const crypto::SecretKey&, std::vector<std::string>>
  BindFunction(F bind) {  // implicit, so that a lambda can be assigned
    using Made = std::invoke_result_t<F&, const crypto::SecretKey&, std::vector<std::string>>;
    if constexpr (std::is_same_v<Made, runtime::Task<Result<p2p::ReachableEndpoint>>>) {
      with_finder_ = std::move(bind);
    } else {
      static_assert(std::is_same_v<Made, runtime::Task<Result<p2p::Endpoint>>>, "a bind gives an endpoint");
      bare_ = std::move(bind);
    }
  }

  explicit operator bool() const { return with_finder_ || bare_; }
  // Binds; the result's `endpoint` and, with a finder, `reachable` are set.
  runtime::Task<Result<PeerEndpoint>> operator()(crypto::SecretKey secret, std::vector<std::string> alpns) const;

 private:
  WithFinder with_finder_;
  Bare bare_;
};

// What the endpoint task calls of other modules. Empty members use the defaults: binding with the
// library's default preset (dials by endpoint id), no address book, the resumption of saved
// transfers, the probes and the signed-record client; and stand-ins for what is not built yet: no
// folder task, no chat delivery, and a folder responder that takes a session permit and closes.
struct EndpointServices {
  BindFunction bind;
  // Given: every dial goes to its addresses (the loopback tests).
  std::shared_ptr<const AddressBook> addresses;
  std::function<runtime::Task<void>(CorePtr core, PeerEndpoint endpoint)> run_folder_task;
  std::function<runtime::Task<void>(CorePtr core)> run_chat_delivery;
  std::function<void(const CorePtr& core)> start_flagged_deliveries;
  std::function<void(const CorePtr& core)> probe_outgoing;
  std::function<Result<std::shared_ptr<invite::RecordClient>>(const PeerEndpoint& endpoint)> new_record_client;
  std::function<runtime::Task<void>(p2p::Connection connection, CorePtr core)> serve_folder_stream;
  // Called once after the successful bind (the tests learn the port here).
  std::function<void(const PeerEndpoint& endpoint)> on_bound;
};

// Runs until Core's closing token is cancelled (or the endpoint stops accepting), then closes the
// endpoint. Never fails. Its pauses are runtime::sleep_or_shutdown on Core's clock.
runtime::Task<void> run_endpoint(CorePtr core, EndpointServices services = {});

// One incoming attempt with its accept permit: the handshake within 12 s, then the folder
// responder or the connection service, awaited here. Never fails.
runtime::Task<void> accept_connection(p2p::Incoming incoming, runtime::Permit permit, CorePtr core,
                                      std::shared_ptr<const EndpointServices> services);

}  // namespace ostrel::net
