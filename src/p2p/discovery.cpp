/*
 * Finds endpoints on the local link by multicast over IPv4 and IPv6. A message is a fixed head,
 * followed in an announcement by a signed record. LocalDiscovery::start opens the sockets, joins
 * the groups and spawns one receive loop per open family; the loops pass datagrams to
 * State::handle, which answers queries for this endpoint and gives other endpoints' records to the
 * sink. The loops and the LocalDiscovery share the State, and its mutex serializes sending,
 * joining and stopping. Nothing is announced or answered until set_record has supplied a record.
 */
#include "p2p/discovery.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <asio/ip/multicast.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/runtime.hpp"

namespace ostrel::p2p {

namespace {

constexpr std::uint8_t QUERY = 'q';
constexpr std::uint8_t RECORD = 'r';
// The magic, one kind byte and the endpoint id, in that order. A query is exactly this long.
constexpr std::size_t HEAD = DISCOVERY_MAGIC.size() + 1 + EndpointId::SIZE;
// Answers to queries go out at most this often, whatever the link asks.
constexpr auto ANSWER_GAP = std::chrono::milliseconds(100);

Bytes head(std::uint8_t kind, const EndpointId& id) {
  Bytes out(DISCOVERY_MAGIC.begin(), DISCOVERY_MAGIC.end());
  out.push_back(kind);
  out.insert(out.end(), id.bytes().begin(), id.bytes().end());
  return out;
}

struct Interfaces {
  std::set<unsigned> v4, v6;  // interface indexes that are up and can multicast
};

// An interface is listed once per address, and the sets reduce that to one index. If the list
// can't be read both sets are empty, so nothing is joined or sent that time.
Interfaces multicast_interfaces() {
  Interfaces out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !(it->ifa_flags & IFF_UP) || !(it->ifa_flags & IFF_MULTICAST)) continue;
    const unsigned index = if_nametoindex(it->ifa_name);
    // Index 0 means the name no longer resolves, as when the interface has just gone.
    if (index == 0) continue;
    if (it->ifa_addr->sa_family == AF_INET) out.v4.insert(index);
    if (it->ifa_addr->sa_family == AF_INET6) out.v6.insert(index);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

Bytes encode_query(const EndpointId& id) { return head(QUERY, id); }

Bytes encode_announcement(const SignedRecord& record) {
  // The id in the head is the record's key; the encoded body is decoded against that id on the
  // other side.
  auto out = head(RECORD, EndpointId(record.key));
  const auto body = record.encode();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<DiscoveryMessage> decode_discovery(ByteView datagram) {
  const auto bad = [] { return fail("The discovery message is not valid.", ErrorKind::Invalid); };
  // This check comes first because the fixed offsets below rely on at least HEAD bytes.
  if (datagram.size() < HEAD || datagram.size() > MAX_DISCOVERY_DATAGRAM) return bad();
  if (as_text(datagram.first(DISCOVERY_MAGIC.size())) != DISCOVERY_MAGIC) return bad();
  const auto kind = datagram[DISCOVERY_MAGIC.size()];
  auto id = EndpointId::from_bytes(datagram.subspan(DISCOVERY_MAGIC.size() + 1, EndpointId::SIZE));
  if (!id) return bad();
  DiscoveryMessage out;
  out.id = *id;
  // A query with extra bytes doesn't match here and is then refused by the kind check below.
  if (kind == QUERY && datagram.size() == HEAD) {
    out.query = true;
    return out;
  }
  if (kind != RECORD) return bad();
  auto record = SignedRecord::decode(id->bytes(), datagram.subspan(HEAD));
  if (!record) return fail(record.error());
  out.record = std::move(*record);
  return out;
}

// Shared by the LocalDiscovery and the receive loops. self, on_record and clock are set before the
// loops start and not changed afterwards, so they are read without further care.
struct LocalDiscovery::State {
  struct Family {
    std::optional<asio::ip::udp::socket> receiver;
    std::optional<asio::ip::udp::socket> sender;
    asio::ip::udp::endpoint group;
    std::set<unsigned> joined;
  };

  EndpointId self;
  RecordSink on_record;
  std::mutex mutex;  // guards everything below
  Family v4, v6;
  std::optional<SignedRecord> record;
  runtime::Clock* clock = &runtime::real_clock();
  std::optional<runtime::Clock::time_point> last_answer;
  std::vector<runtime::JoinHandle<void>> loops;
  bool stopped = false;

  // Joins the group on interfaces that appeared since the last call. Locked.
  void join_locked(const Interfaces& interfaces) {
    for (unsigned index : interfaces.v4) {
      // An index is skipped once joined; one that failed is tried again at the next send.
      if (!v4.receiver || v4.joined.contains(index)) continue;
      ip_mreqn request{};
      request.imr_multiaddr.s_addr = htonl(v4.group.address().to_v4().to_uint());
      request.imr_ifindex = static_cast<int>(index);
      if (setsockopt(v4.receiver->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0 ||
          errno == EADDRINUSE) {
        v4.joined.insert(index);
      }
    }
    for (unsigned index : interfaces.v6) {
      if (!v6.receiver || v6.joined.contains(index)) continue;
      ipv6_mreq request{};
      const auto bytes = v6.group.address().to_v6().to_bytes();
      std::memcpy(&request.ipv6mr_multiaddr, bytes.data(), bytes.size());
      request.ipv6mr_interface = index;
      if (setsockopt(v6.receiver->native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof request) == 0 ||
          errno == EADDRINUSE) {
        v6.joined.insert(index);
      }
    }
  }

  // Sends `datagram` to the group on every interface. Locked. Failures are left to the next
  // announcement: an interface may be going away.
  void send_locked(ByteView datagram) {
    // The interfaces are listed anew for each send, and new ones are joined first, so that replies
    // arriving there can be received.
    const auto interfaces = multicast_interfaces();
    join_locked(interfaces);
    asio::error_code ignored;
    if (v4.sender) {
      for (unsigned index : interfaces.v4) {
        ip_mreqn request{};
        request.imr_ifindex = static_cast<int>(index);
        // The option selects the outgoing interface for the sends that follow, so it is set before
        // each one. If it fails, the send is skipped, since it would go out by the interface
        // chosen earlier.
        if (setsockopt(v4.sender->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &request, sizeof request) != 0) continue;
        v4.sender->send_to(asio::buffer(datagram.data(), datagram.size()), v4.group, 0, ignored);
      }
    }
    if (v6.sender) {
      for (unsigned index : interfaces.v6) {
        // The IPv6 option takes a plain int index, where the IPv4 one takes a structure.
        int value = static_cast<int>(index);
        if (setsockopt(v6.sender->native_handle(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &value, sizeof value) != 0) continue;
        v6.sender->send_to(asio::buffer(datagram.data(), datagram.size()), v6.group, 0, ignored);
      }
    }
  }

  void handle(ByteView datagram) {
    auto message = decode_discovery(datagram);
    if (!message) return;
    if (message->query) {
      if (message->id != self) return;
      std::lock_guard lock(mutex);
      const auto now = clock->now();
      // After an answer at 0 ms, a query at 60 ms is dropped and one at 100 ms is answered.
      // Dropped queries don't move last_answer, so steady asking can't hold answers back for good.
      if (!record || stopped || (last_answer && now - *last_answer < ANSWER_GAP)) return;
      last_answer = now;
      send_locked(encode_announcement(*record));
      return;
    }
    // Multicast loopback brings our own announcements back, and they end here.
    if (message->id == self || !on_record) return;
    // The sink runs without the mutex, so it may call set_record, announce or query without
    // deadlock. The record is present because decode_discovery gives either a query or a record.
    on_record(*message->record);
  }
};

namespace {

// Each step runs only while error is clear, so the first failure is the one reported. The sockets
// move into family at the very end; a family that failed has no receiver, which is what start
// checks.
Status open_family(LocalDiscovery::State::Family& family, const runtime::Executor& executor, bool v6,
                         std::uint16_t port) {
  asio::error_code error;
  const auto protocol = v6 ? asio::ip::udp::v6() : asio::ip::udp::v4();
  family.group = {asio::ip::make_address(std::string(v6 ? DISCOVERY_GROUP_V6 : DISCOVERY_GROUP_V4)), port};
  asio::ip::udp::socket receiver(executor);
  receiver.open(protocol, error);
  // Keeps the IPv6 socket off the IPv4 side of the port, so that both families can bind the same
  // number.
  if (!error && v6) receiver.set_option(asio::ip::v6_only(true), error);
  // Must come before bind; it lets several processes on one machine listen on the port.
  if (!error) receiver.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) receiver.bind({v6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any()), port}, error);
  asio::ip::udp::socket sender(executor);
  if (!error) sender.open(protocol, error);
  // One hop keeps the datagrams on the local link.
  if (!error) sender.set_option(asio::ip::multicast::hops(1), error);
  // Lets other endpoints on the same machine hear us; handle drops our own copies.
  if (!error) sender.set_option(asio::ip::multicast::enable_loopback(true), error);
  if (error) return fail(Error("The local discovery socket could not be opened.", ErrorKind::System).with_cause(error.message()));
  family.receiver.emplace(std::move(receiver));
  family.sender.emplace(std::move(sender));
  return {};
}

// Holds the state (and so its sockets) until stop() aborts it.
runtime::Task<void> receive_loop(std::shared_ptr<LocalDiscovery::State> state, asio::ip::udp::socket* socket) {
  // The extra byte exposes oversized datagrams. One that is too long fills MAX_DISCOVERY_DATAGRAM
  // + 1 bytes and is refused by decode_discovery, instead of being cut to a length that looks
  // valid.
  Bytes buffer(MAX_DISCOVERY_DATAGRAM + 1);
  for (;;) {
    asio::ip::udp::endpoint from;
    asio::error_code error;
    const auto n = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                       asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::operation_aborted || !socket->is_open()) co_return;
    // Other receive errors concern a single datagram or a passing condition, so the loop keeps
    // listening.
    if (error) continue;
    state->handle(ByteView(buffer).first(n));
  }
}

}  // namespace

Result<std::shared_ptr<LocalDiscovery>> LocalDiscovery::start(runtime::Executor executor, const EndpointId& self,
                                                              RecordSink on_record, DiscoveryOptions options) {
  auto state = std::make_shared<State>();
  state->self = self;
  state->on_record = std::move(on_record);
  if (options.clock) state->clock = options.clock;
  std::optional<Error> last;
  if (options.ipv4) {
    // One family failing is not fatal. The error is kept and reported only if neither family
    // opens; if both are turned off there is no error to report and the fallback text is used.
    if (auto opened = open_family(state->v4, executor, false, options.port); !opened) last = opened.error();
  }
  if (options.ipv6) {
    if (auto opened = open_family(state->v6, executor, true, options.port); !opened) last = opened.error();
  }
  if (!state->v4.receiver && !state->v6.receiver) {
    return fail(last.value_or(Error("Local discovery is turned off.", ErrorKind::Invalid)));
  }
  {
    std::lock_guard lock(state->mutex);
    state->join_locked(multicast_interfaces());
  }
  for (auto* family : {&state->v4, &state->v6}) {
    // The mutex isn't needed for loops here: handle doesn't touch it, and the LocalDiscovery whose
    // stop() would take it doesn't exist yet. The socket pointer stays valid because the task
    // holds state and the receiver is not replaced.
    if (family->receiver) state->loops.push_back(runtime::spawn(executor, receive_loop(state, &*family->receiver)));
  }
  return std::make_shared<LocalDiscovery>(std::move(state));
}

// The loops hold the State too, so dropping state_ alone would leave them running.
LocalDiscovery::~LocalDiscovery() { stop(); }

void LocalDiscovery::set_record(SignedRecord record) {
  // Only stores the record; the next announce or answered query sends it.
  std::lock_guard lock(state_->mutex);
  state_->record = std::move(record);
}

void LocalDiscovery::announce() {
  std::lock_guard lock(state_->mutex);
  if (state_->record && !state_->stopped) state_->send_locked(encode_announcement(*state_->record));
}

void LocalDiscovery::query(const EndpointId& id) {
  std::lock_guard lock(state_->mutex);
  // The id sent is the one looked for, not our own. An answer comes back as an announcement and
  // reaches the caller through the record sink.
  if (!state_->stopped) state_->send_locked(encode_query(id));
}

void LocalDiscovery::stop() {
  std::vector<runtime::JoinHandle<void>> loops;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
    // The handles are taken out under the mutex and aborted after it is released, since a loop may
    // be in handle and want the same mutex. A second call finds no handles and does nothing more.
    loops = std::move(state_->loops);
  }
  for (auto& loop : loops) loop.abort();
}

}  // namespace ostrel::p2p
