// Finding endpoints by id on loopback: address records, the cache and its timestamp rule, the
// record relay, the dial race, deadlines.

#include "p2p/finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "base/fake_http.hpp"
#include "p2p/address_record.hpp"
#include "p2p/preset.hpp"
#include "p2p/relay_fixture.hpp"
#include "runtime/runtime.hpp"
#include "support/scoped_setting.hpp"

namespace ostrel::p2p {
namespace {

using asio::ip::udp;
using Clock = runtime::Clock;

const std::string ALPN = "emberquail/1";

udp::endpoint at(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// Regression: an empty relay setting, or one the relay client refuses, made every bind fail, so
// the endpoint stayed offline; both mean "no relay".
TEST(PresetTest, theRelaySettingNamesTheRelayAndEmptyOrUnusableMeansNone) {
  const crypto::SecretKey secret = crypto::generate_key_pair().secret;
  {
    ostrel::testing::ScopedSetting setting("OSTREL_RECORD_RELAY", "https://relay.example.org");
    auto config = default_preset(secret, {ALPN});
    ASSERT_TRUE(config.finder.relay.has_value());
    EXPECT_EQ(config.finder.relay->address, "https://relay.example.org");
  }
  for (const char* unusable : {"", "http://relay.example.org", "https://relay.example.org/?a"}) {
    ostrel::testing::ScopedSetting setting("OSTREL_RECORD_RELAY", unusable);
    EXPECT_FALSE(default_preset(secret, {ALPN}).finder.relay.has_value()) << unusable;
  }
}

TEST(AddressRecordTest, addressesReadBackAsWritten) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"10.0.0.1:5", true},         {"[2001:db8::7]:65535", true}, {"10.0.0.1:0", false},
      {"10.0.0.1:65536", false},    {"10.0.0.1:05", false},        {"2001:db8::7:5", false},
      {"[10.0.0.1]:5", false},      {"[fe80::1%eth0]:5", false},   {"host:5", false},
      {"10.0.0.1", false},          {"10.0.0.1:", false},          {"10.0.0.1:5x", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_address(c.text);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
    if (parsed) {
      EXPECT_EQ(address_text(*parsed), c.text);
    }
  }
  // A mapped address is written as IPv4.
  EXPECT_EQ(address_text(at("::ffff:10.1.2.3", 9)), "10.1.2.3:9");
}

TEST(AddressRecordTest, manyLongAddressesGiveARecordOfThoseThatFit) {
  // Each long IPv6 address takes 65 bytes of the 1,000-byte packet: 24 of them do not fit.
  std::vector<udp::endpoint> local;
  for (int i = 0; i < 24; ++i) {
    local.push_back(at(("2001:db8:1234:5678:9abc:def0:1234:" + std::to_string(1000 + i)).c_str(), 47'000));
  }
  local.push_back(at("192.168.1.20", 47'000));
  const auto keys = crypto::generate_key_pair();
  auto signed_record = sign_address_record(keys, local, 7);
  ASSERT_TRUE(signed_record.has_value()) << signed_record.error().describe();
  EXPECT_LE(signed_record->packet.size(), MAX_RECORD_PACKET);
  auto record = read_address_record(*signed_record);
  ASSERT_TRUE(record.has_value());
  // The first ones in the publishing order, as many as the packet holds.
  ASSERT_EQ(record->direct.size(), 14u);
  EXPECT_TRUE(std::equal(record->direct.begin(), record->direct.end(), local.begin()));
}

TEST(AddressRecordTest, aSignedRecordKeepsItsPublishableAddresses) {
  const auto keys = crypto::generate_key_pair();
  const std::vector<udp::endpoint> local = {at("10.0.0.1", 7),     at("fe80::1", 7), at("0.0.0.0", 7),
                                            at("2001:db8::1", 7), at("10.0.0.1", 7), at("239.1.1.1", 7),
                                            at("127.0.0.1", 7)};
  auto signed_record = sign_address_record(keys, local, 42);
  ASSERT_TRUE(signed_record.has_value());
  auto decoded = SignedRecord::decode(keys.public_key, signed_record->encode());
  ASSERT_TRUE(decoded.has_value());
  auto record = read_address_record(*decoded);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->id, EndpointId(keys.public_key));
  EXPECT_EQ(record->timestamp, 42u);
  EXPECT_EQ(record->direct, (std::vector{at("2001:db8::1", 7), at("10.0.0.1", 7)}));
  // Loopback only when there is nothing else.
  const std::vector<udp::endpoint> alone = {at("::1", 7), at("127.0.0.1", 7)};
  EXPECT_EQ(publishable_addresses(alone), alone);

  // Attributes of a later form are kept or skipped, never fatal.
  RecordAttributes attributes;
  attributes.add("addr", "10.0.0.2:8");
  attributes.add("addr", "not an address");
  attributes.add("relay", "https://relay.example/");
  attributes.add("future", "x");
  auto later = read_address_record(*sign_record(keys, attributes, 43));
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->direct, std::vector{at("10.0.0.2", 8)});
  EXPECT_EQ(later->relays, std::vector<std::string>{"https://relay.example/"});
}

// Endpoints with finders on one runtime; every incoming attempt is accepted and kept.
class FinderTest : public ::testing::Test {
 protected:
  FinderOptions options(bool relay) {
    FinderOptions o;
    o.discovery.reset();
    if (relay) o.relay = relay_.client_options();
    o.cached_attempt = std::chrono::milliseconds(400);
    return o;
  }
  // A discovery port of this process's own in the band `band` ports above the default, so that
  // tests running at once don't hear each other.
  static std::uint16_t discovery_port(int band) {
    return static_cast<std::uint16_t>(DISCOVERY_PORT + band + getpid() % 500);
  }
  // `o` with the local link on, on `port`.
  static FinderOptions with_discovery(FinderOptions o, std::uint16_t port) {
    o.discovery = DiscoveryOptions{};
    o.discovery->port = port;
    return o;
  }

  runtime::Task<ReachableEndpoint> bind(const crypto::KeyPair& keys, FinderOptions finder,
                                        runtime::Clock* clock = nullptr) {
    EndpointConfig config;
    config.clock = clock;
    config.secret = keys.secret;
    config.alpns = {ALPN};
    config.finder = std::move(finder);
    auto bound = co_await config.bind();
    EXPECT_TRUE(bound.has_value()) << bound.error().describe();
    auto endpoint = std::move(*bound);
    runtime::spawn(co_await asio::this_coro::executor, serve(endpoint.endpoint(), accepted_));
    co_return endpoint;
  }

  struct Accepted {
    std::mutex mutex;
    std::vector<Connection> connections;
  };
  static runtime::Task<void> serve(Endpoint endpoint, std::shared_ptr<Accepted> accepted) {
    while (auto incoming = co_await endpoint.accept()) {
      auto connection = co_await incoming->accept();
      std::lock_guard lock(accepted->mutex);
      if (connection) accepted->connections.push_back(std::move(*connection));
    }
  }

  static Clock::time_point in(std::chrono::milliseconds d) { return runtime::real_clock().now() + d; }

  template <class T>
  auto run(runtime::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Accepted connections go before the runtime they run on.
  testing::TestRelay relay_;
  runtime::Runtime runtime_{2, 2};
  std::shared_ptr<Accepted> accepted_ = std::make_shared<Accepted>();
};

TEST_F(FinderTest, connectsByIdThroughTheRelayAndFindsARestartedPeerAgain) {
  const auto a_keys = crypto::generate_key_pair(), b_keys = crypto::generate_key_pair();
  auto status = run([&]() -> runtime::Task<void> {
    auto a = co_await bind(a_keys, options(true));
    auto b = co_await bind(b_keys, options(true));
    EXPECT_TRUE((co_await b.finder().publish_now()).has_value());
    auto first = co_await a.connect(b.id(), ALPN, in(std::chrono::milliseconds(5'000)));
    EXPECT_TRUE(first.has_value()) << first.error().describe();
    if (first) {
      EXPECT_EQ(first->remote_id(), b.id());
    }
    const auto old_port = b.endpoint().port();
    co_await b.close();

    // The same key on a new port: the cached address fails, the relay has the new record.
    auto b2 = co_await bind(b_keys, options(true));
    EXPECT_NE(b2.endpoint().port(), old_port);
    EXPECT_TRUE((co_await b2.finder().publish_now()).has_value());
    auto again = co_await a.connect(b2.id(), ALPN, in(std::chrono::milliseconds(5'000)));
    EXPECT_TRUE(again.has_value()) << again.error().describe();
    if (again) {
      EXPECT_EQ(again->remote_address().port(), b2.endpoint().port());
    }
    co_await a.close();
    co_await b2.close();
  }());
  EXPECT_TRUE(status.has_value());
}

// An id that neither the local link nor the relay knows fails once both have been asked, and no
// later than the caller's deadline: a relay that never answers is given up at the deadline, not
// at its client's own 15 s time-out. The dialler runs on a manual clock and a single-threaded
// runtime, so each advance settles every task it wakes: "not finished yet" and "finished" are
// read on the dialler's own time, with no real time waited for.
TEST_F(FinderTest, anUnknownIdFailsByTheDeadline) {
  ostrel::testing::FakeHttpServer silent_relay{"", /*stall=*/true};
  auto runtime = runtime::Runtime::single_threaded(4);  // a pool thread each for a stalled publish and lookup
  runtime::ManualClock clock(&runtime);
  const FinderOptions defaults;
  const auto deadline_span = std::chrono::milliseconds(600);  // past the local link's wait
  // Binds a dialler whose relay is `relay` and starts a connect to a new id; gives it once the
  // local link's wait is over and the relay has been asked.
  const auto connect_through = [&](RecordRelayOptions relay) {
    auto o = with_discovery(options(false), discovery_port(1));
    o.relay = std::move(relay);
    auto a = runtime.block_on(bind(crypto::generate_key_pair(), std::move(o), &clock));
    const auto deadline = clock.now() + deadline_span;
    auto connecting = runtime::spawn(runtime.executor(),
                                     a->connect(EndpointId(crypto::generate_key_pair().public_key), ALPN, deadline));
    clock.advance(defaults.local_wait);
    return std::pair{std::move(*a), std::move(connecting)};
  };

  {
    // The relay has no record: the connect fails with the deadline still ahead.
    auto [a, connecting] = connect_through(relay_.client_options());
    auto missing = runtime.block_on(connecting.join());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, PEER_NOT_FOUND) << missing.error().describe();
    runtime.block_on(a.close());
  }
  {
    // The relay never answers: the connect is given up exactly at its deadline. The relay
    // client's own cap is far off, so only the connect's deadline can end the lookup.
    RecordRelayOptions relay;
    relay.address = silent_relay.url("");
    relay.request_timeout = std::chrono::hours(1);
    auto [a, connecting] = connect_through(relay);
    clock.advance(deadline_span - defaults.local_wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(connecting.is_finished()) << "given up before the deadline";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(connecting.is_finished()) << "not given up at the deadline";
    auto missing = runtime.block_on(connecting.join());
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().is(ErrorKind::Timeout)) << missing.error().describe();
    runtime.block_on(a.close());
  }
}

TEST_F(FinderTest, onlyANewerValidRecordIsTaken) {
  auto status = run([&]() -> runtime::Task<void> {
    auto a = co_await bind(crypto::generate_key_pair(), options(false));
    const auto peer = crypto::generate_key_pair();
    const auto record = [&](const char* address, std::uint64_t timestamp) {
      const std::vector<udp::endpoint> direct = {*parse_address(address)};
      return *sign_address_record(peer, direct, timestamp);
    };
    EXPECT_TRUE(a.finder().learn(record("10.0.0.1:1", 100)));
    EXPECT_FALSE(a.finder().learn(record("10.0.0.2:1", 100)));  // same time
    EXPECT_FALSE(a.finder().learn(record("10.0.0.3:1", 99)));   // older
    EXPECT_TRUE(a.finder().learn(record("10.0.0.4:1", 101)));
    EXPECT_EQ(a.finder().cached(EndpointId(peer.public_key))->direct, std::vector{at("10.0.0.4", 1)});
    // The endpoint's own key is never filed.
    EXPECT_FALSE(a.finder().cached(a.id()).has_value());
    co_await a.close();
  }());
  EXPECT_TRUE(status.has_value());
}

TEST_F(FinderTest, aRecordPointingAtAnotherKeyCostsOneAttempt) {
  const auto b_keys = crypto::generate_key_pair();
  auto status = run([&]() -> runtime::Task<void> {
    auto a = co_await bind(crypto::generate_key_pair(), options(false));
    auto b = co_await bind(b_keys, options(false));
    auto c = co_await bind(crypto::generate_key_pair(), options(false));
    const auto loop = [](const ReachableEndpoint& e) { return at("127.0.0.1", e.endpoint().port()); };

    // Only another key's endpoint: the handshake fails, nothing connects.
    std::vector<udp::endpoint> wrong = {loop(c)};
    a.finder().learn(*sign_address_record(b_keys, wrong, 10));
    auto refused = co_await a.connect(b.id(), ALPN, in(std::chrono::milliseconds(3'000)));
    EXPECT_FALSE(refused.has_value());

    // The wrong address first, the right one next: the right one wins.
    std::vector<udp::endpoint> both = {loop(c), loop(b)};
    a.finder().learn(*sign_address_record(b_keys, both, 11));
    auto connected = co_await a.connect(b.id(), ALPN, in(std::chrono::milliseconds(3'000)));
    EXPECT_TRUE(connected.has_value()) << connected.error().describe();
    if (connected) {
      EXPECT_EQ(connected->remote_id(), b.id());
      EXPECT_EQ(connected->remote_address().port(), b.endpoint().port());
    }
    for (auto* e : {&a, &b, &c}) co_await e->close();
  }());
  EXPECT_TRUE(status.has_value());
}

// Regression: a cached record past its life was taken again from the cache as if the local link
// had just sent it, and dialled until the deadline, so the relay's newer record was never asked
// for and a peer that moved was not found again.
TEST_F(FinderTest, aRecordPastItsLifeGivesWayToTheRelaysNewerOne) {
  const auto b_keys = crypto::generate_key_pair();
  runtime::ManualClock clock;  // the dialler's: its cached record ages by it alone
  auto status = run([&]() -> runtime::Task<void> {
    auto o = with_discovery(options(true), discovery_port(1'100));
    o.cache_life = std::chrono::milliseconds(100);
    o.local_wait = std::chrono::milliseconds(0);  // on a clock that stands still, the wait would not end
    auto a = co_await bind(crypto::generate_key_pair(), std::move(o), &clock);
    auto b = co_await bind(b_keys, options(true));
    EXPECT_TRUE((co_await b.finder().publish_now()).has_value());
    const std::vector<udp::endpoint> gone = {at("127.0.0.1", 9)};
    a.finder().learn(*sign_address_record(b_keys, gone, 1));
    clock.advance(std::chrono::milliseconds(200));
    auto connected = co_await a.connect(b.id(), ALPN, clock.now() + std::chrono::milliseconds(3'000));
    EXPECT_TRUE(connected.has_value()) << connected.error().describe();
    co_await a.close();
    co_await b.close();
  }());
  EXPECT_TRUE(status.has_value());
}

// Regression: the shortened attempt at a cached record failed the connect as "deadline has
// elapsed" with most of the caller's deadline left.
TEST_F(FinderTest, aFailedCachedAttemptIsUnreachableNotATimeout) {
  auto status = run([&]() -> runtime::Task<void> {
    auto a = co_await bind(crypto::generate_key_pair(), options(false));
    const auto peer = crypto::generate_key_pair();
    const std::vector<udp::endpoint> gone = {at("127.0.0.1", 9)};
    a.finder().learn(*sign_address_record(peer, gone, 1));
    auto failed = co_await a.connect(EndpointId(peer.public_key), ALPN, in(std::chrono::milliseconds(3'000)));
    EXPECT_FALSE(failed.has_value());
    if (!failed) {
      EXPECT_FALSE(failed.error().is(ErrorKind::Timeout)) << failed.error().describe();
      EXPECT_EQ(failed.error().message, PEER_UNREACHABLE);
    }
    co_await a.close();
  }());
  EXPECT_TRUE(status.has_value());
}

// Regression: another program holding the discovery port made every bind fail, so the endpoint
// stayed offline; it now binds without the local link.
TEST_F(FinderTest, aTakenDiscoveryPortLeavesTheLocalLinkOut) {
  const auto port = discovery_port(1'600);
  asio::io_context io;
  std::vector<udp::socket> holders;
  for (const auto family : {udp::v6(), udp::v4()}) {
    udp::socket holder(io, family);
    std::error_code error;
    holder.bind(udp::endpoint(family, port), error);  // without SO_REUSEADDR
    if (!error) holders.push_back(std::move(holder));
  }
  ASSERT_FALSE(holders.empty());
  auto status = run([&]() -> runtime::Task<void> {
    // The fixture checks the bind.
    auto a = co_await bind(crypto::generate_key_pair(), with_discovery(options(false), port));
    co_await a.close();
  }());
  EXPECT_TRUE(status.has_value());
}

}  // namespace
}  // namespace ostrel::p2p
