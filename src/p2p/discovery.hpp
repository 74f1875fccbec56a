#pragma once
// Discovery on the local link, with no server: every endpoint announces its signed address
// record by multicast and answers queries for its own id, and every record heard is handed on
// once its signature checks out.
//
// The groups are DISCOVERY_GROUP_V4 (site-local, sent with a TTL of 1 so it never leaves the
// link) and DISCOVERY_GROUP_V6 (link-local scope), on DISCOVERY_PORT, joined and sent on every
// interface that is up and can multicast. A datagram is:
//
//   "osd1" | kind, 1 byte ('q' query, 'r' record) | key, 32 bytes | for a record: its relay form
//
// A record whose signature does not match the key it travels under is dropped here; whether it
// is newer than one seen before is for the receiver of `on_record` to judge (p2p/finder.hpp).
//
// Threads: the receive loops run as tasks on the executor given to start(); announce, query and
// set_record may be called from any thread. stop() (or the last handle going) ends the loops.

#include <asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "p2p/endpoint_id.hpp"
#include "p2p/signed_record.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ostrel::p2p {

inline constexpr std::string_view DISCOVERY_GROUP_V4 = "239.255.77.28";
inline constexpr std::string_view DISCOVERY_GROUP_V6 = "ff02::77:28";
inline constexpr std::uint16_t DISCOVERY_PORT = 47'728;
inline constexpr std::string_view DISCOVERY_MAGIC = "osd1";
inline constexpr std::size_t MAX_DISCOVERY_DATAGRAM = DISCOVERY_MAGIC.size() + 1 + 32 + MAX_SIGNED_RECORD;

struct DiscoveryOptions {
  std::uint16_t port = DISCOVERY_PORT;
  bool ipv4 = true;
  bool ipv6 = true;
  // The time that spaces the answers to queries (none: the real clock); it must outlive the
  // discovery. The finder gives its own.
  runtime::Clock* clock = nullptr;
};

// The datagrams, for the tests and for the loops.
Bytes encode_query(const EndpointId& id);
Bytes encode_announcement(const SignedRecord& record);
struct DiscoveryMessage {
  bool query = false;
  EndpointId id;
  std::optional<SignedRecord> record;  // a record whose signature checked out
};
// Fails (Invalid) on anything but a well-formed query or a validly signed record.
Result<DiscoveryMessage> decode_discovery(ByteView datagram);

class LocalDiscovery {
 public:
  using RecordSink = std::function<void(const SignedRecord&)>;

  // Opens the sockets (a family that cannot be opened is left out; fails only when neither can)
  // and starts the receive loops on `executor`. `on_record` gets every validly signed record
  // heard, this endpoint's own excepted; it is called on a loop's strand and must not block.
  static Result<std::shared_ptr<LocalDiscovery>> start(runtime::Executor executor, const EndpointId& self,
                                                       RecordSink on_record, DiscoveryOptions options = {});
  ~LocalDiscovery();

  // The record announced and given in answer to queries for this endpoint's id.
  void set_record(SignedRecord record);
  // Sends this endpoint's record (if it has one) on every interface.
  void announce();
  // Asks the link for `id`'s record; the answer arrives through `on_record`.
  void query(const EndpointId& id);
  void stop();

  struct State;
  explicit LocalDiscovery(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::p2p
