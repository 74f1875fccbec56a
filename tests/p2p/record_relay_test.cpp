#include "p2p/record_relay.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/codecs.hpp"
#include "base/fake_http.hpp"
#include "base/fs.hpp"
#include "base/https.hpp"
#include "p2p/relay_fixture.hpp"
#include "record_relay/http_server.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::p2p {
namespace {

using testing::TestRelay;

crypto::KeyPair seeded(std::uint8_t byte) { return *crypto::key_pair_from_seed(Bytes(32, byte)); }

SignedRecord record_of(const crypto::KeyPair& keys, std::string data, std::uint64_t timestamp) {
  RecordAttributes attributes;
  attributes.add(std::string(USER_DATA_KEY), std::move(data));
  return *sign_record(keys, attributes, timestamp);
}

RecordRelayOptions with_address(std::string address) {
  RecordRelayOptions options;
  options.address = std::move(address);
  return options;
}

class RecordRelayTest : public ::testing::Test {
 protected:
  Status publish(const RecordRelay& client, const SignedRecord& record) {
    return runtime.block_on(client.publish(record));
  }
  Result<SignedRecord> resolve(const RecordRelay& client, const crypto::PublicKey& key) {
    return runtime.block_on(client.resolve(key));
  }
  // A raw exchange with the relay, for what the client never sends.
  base::HttpsResponse raw(TestRelay& relay, base::HttpMethod method, const std::string& path, Bytes body = {}) {
    base::HttpsRequest request;
    request.method = method;
    request.url = relay.server().address() + path;
    request.body = std::move(body);
    request.ca_file = relay.ca_file();
    auto response = base::https_request(request);
    EXPECT_TRUE(response.has_value()) << response.error().describe();
    return response.value_or(base::HttpsResponse{});
  }

  runtime::Runtime runtime{1, 2};
};

TEST_F(RecordRelayTest, aPublishedRecordIsResolvedUnderItsKey) {
  TestRelay relay;
  const auto client = relay.client();
  const auto keys = seeded(1);
  ASSERT_TRUE(publish(client, record_of(keys, "sealed", 100)).has_value());
  auto found = resolve(client, keys.public_key);
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(found->timestamp, 100u);
  EXPECT_EQ(found->attributes()->first(USER_DATA_KEY), "sealed");
  EXPECT_EQ(client.record_url(keys.public_key), relay.server().address() + "/" + base::zbase32_encode(keys.public_key));
  EXPECT_EQ(client.record_url(keys.public_key).size(), relay.server().address().size() + 1 + 52);

  EXPECT_FALSE(resolve(client, seeded(2).public_key).has_value());  // never published: 404
}

TEST_F(RecordRelayTest, onlyANewerRecordReplacesTheStoredOne) {
  TestRelay relay;
  const auto client = relay.client();
  const auto keys = seeded(3);
  ASSERT_TRUE(publish(client, record_of(keys, "first", 10)).has_value());
  EXPECT_FALSE(publish(client, record_of(keys, "same time", 10)).has_value());
  EXPECT_FALSE(publish(client, record_of(keys, "older", 9)).has_value());
  ASSERT_TRUE(publish(client, record_of(keys, "newer", 11)).has_value());
  EXPECT_EQ(resolve(client, keys.public_key)->attributes()->first(USER_DATA_KEY), "newer");
}

TEST_F(RecordRelayTest, theRelayRefusesWhatItMustNotKeep) {
  TestRelay relay;
  const auto keys = seeded(4);
  const std::string path = "/" + base::zbase32_encode(keys.public_key);
  using base::HttpMethod;
  // A packet of 1,001 bytes, validly signed.
  SignedRecord big;
  big.key = keys.public_key;
  big.timestamp = 1;
  big.packet.assign(1001, 0);
  big.signature = crypto::sign(keys.secret, record_signable(1, big.packet));
  EXPECT_EQ(raw(relay, HttpMethod::Put, path, big.encode()).status, 413);
  // Signed by another key.
  EXPECT_EQ(raw(relay, HttpMethod::Put, path, record_of(seeded(5), "x", 1).encode()).status, 400);
  // Signed, but not a DNS packet.
  SignedRecord garbage = big;
  garbage.packet.assign(5, 0xFF);
  garbage.signature = crypto::sign(keys.secret, record_signable(1, garbage.packet));
  EXPECT_EQ(raw(relay, HttpMethod::Put, path, garbage.encode()).status, 400);
  EXPECT_EQ(raw(relay, HttpMethod::Put, "/not-a-key", record_of(keys, "x", 1).encode()).status, 400);
  EXPECT_EQ(raw(relay, HttpMethod::Get, "/").status, 404);
  EXPECT_EQ(raw(relay, HttpMethod::Get, path).status, 404);  // nothing was stored
}

TEST_F(RecordRelayTest, aClientThatDoesNotTrustTheCertificateFails) {
  TestRelay relay;
  auto options = relay.client_options();
  options.ca_file.clear();  // the system's authorities only
  const auto client = *RecordRelay::create(options);
  auto found = resolve(client, seeded(1).public_key);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, ErrorKind::System);
}

TEST_F(RecordRelayTest, recordsOutliveARestartAndAreDroppedAfterTheirKeepTime) {
  ostrel::testing::Sandbox store;
  const auto keys = seeded(6);
  {
    TestRelay relay(store / "records");
    ASSERT_TRUE(publish(relay.client(), record_of(keys, "kept", 5)).has_value());
    relay.stop();
    relay.start(store / "records");
    EXPECT_EQ(resolve(relay.client(), keys.public_key)->attributes()->first(USER_DATA_KEY), "kept");
    // A restarted relay still refuses an older record.
    EXPECT_FALSE(publish(relay.client(), record_of(keys, "older", 4)).has_value());
  }
  // Kept for 0 s: gone once any time has passed.
  TestRelay relay(store / "records", std::chrono::seconds(0));
  EXPECT_FALSE(resolve(relay.client(), keys.public_key).has_value());
}

TEST_F(RecordRelayTest, anAnswerOverTheRecordCapFailsTheLookup) {
  const auto keys = seeded(7);
  const Bytes body = record_of(keys, "x", 1).encode();
  std::string padded(as_text(body));
  padded.resize(MAX_RELAY_ANSWER + 1, '\0');
  ostrel::testing::FakeHttpServer server(ostrel::testing::http_answer(200, padded));
  RecordRelayOptions options;
  options.address = server.url("");
  const auto client = *RecordRelay::create(options);
  EXPECT_FALSE(resolve(client, keys.public_key).has_value());
  ostrel::testing::FakeHttpServer good(ostrel::testing::http_answer(200, std::string(as_text(body))));
  options.address = good.url("");
  EXPECT_TRUE(resolve(*RecordRelay::create(options), keys.public_key).has_value());
}

TEST_F(RecordRelayTest, addressesAreCheckedWithoutTheNetwork) {
  struct Case {
    const char* address;
    bool valid;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"https://relay.example:8443/records/", true},  // the trailing "/" is dropped
      {"https://[2001:db8::1]:443", true},
      {"http://127.0.0.1:8080", true},  // plain HTTP on loopback only
      {"http://[::1]:8080", true},
      {"http://localhost:8080", true},
      {"http://relay.example", false},
      {"http://127.0.0.1.relay.example", false},
      {"ftp://relay.example", false},
      {"relay.example", false},
      {"https://", false},
      {"https://:443", false},
      {"https://user@relay.example", false},
      {"https://relay.example/a b", false},
      {"https://relay.example/?q", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto relay = RecordRelay::create(with_address(c.address));
    EXPECT_EQ(relay.has_value(), c.valid) << c.address;
  }
  EXPECT_EQ(RecordRelay::create(with_address("https://relay.example:8443/records/"))->address(),
            "https://relay.example:8443/records");
}

// 32 worker threads and a short queue served every connection: 100 idle connections from 25
// hosts took all of them, and no client was answered until they left.
TEST_F(RecordRelayTest, aThousandIdleConnectionsFromManyHostsDoNotShutOutAClient) {
  TestRelay relay([](relay::RelayOptions& options) {
    options.per_address = relay::RelayOptions{}.per_address;
    options.head_timeout = options.io_timeout = std::chrono::seconds(60);  // the idle ones outlast the test
  });
  // Any address in 127.0.0.0/8 is this host: 250 of them play 250 hosts with 4 connections each.
  std::vector<base::FileHandle> idle;
  for (int host = 0; host < 250; ++host) {
    const std::string source = "127.0." + std::to_string(1 + host / 200) + "." + std::to_string(1 + host % 200);
    for (int i = 0; i < 4; ++i) {
      base::FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in address{};
      address.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
      ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
      address.sin_port = htons(relay.server().port());
      ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
      ASSERT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
      idle.push_back(std::move(socket));
    }
  }
  const auto client = relay.client();
  const auto keys = seeded(8);
  ASSERT_TRUE(publish(client, record_of(keys, "through the crowd", 1)).has_value());
  auto found = resolve(client, keys.public_key);
  ASSERT_TRUE(found.has_value()) << found.error().describe();
  EXPECT_EQ(found->attributes()->first(USER_DATA_KEY), "through the crowd");
  // The idle connections were held all along, not closed to make room.
  int closed = 0;
  for (const auto& socket : idle) {
    pollfd p{socket.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) ++closed;
  }
  EXPECT_EQ(closed, 0);
}

TEST(RecordRelayServerTest, connectionsAreCountedPerIpv4AddressAndPerIpv6Slash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},  // IPv4 arriving on an IPv6 socket
      {"::ffff:192.0.2.1", "::ffff:192.0.2.2", false},  // not one "/64" for every IPv4 client
      {"::1", "::2", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay::connection_group(asio::ip::make_address(c.a)) == relay::connection_group(asio::ip::make_address(c.b)),
              c.same)
        << c.a << " " << c.b;
  }
}

// With no descriptor left, every accept failed at once and the accepting loop retried at once,
// taking a whole core for as long as the shortage lasted. (The shortage itself cannot be made in
// a test: the sanitizers' own checks need descriptors.)
TEST(RecordRelayServerTest, acceptingPausesWhenDescriptorsOrMemoryRunOut) {
  struct Case {
    int error;
    bool pauses;
  };
  const Case cases[] = {
      {EMFILE, true}, {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true}, {EBADF, true},
      {ECONNABORTED, false}, {EPROTO, false}, {EPERM, false}, {EINTR, false},
  };
  for (const auto& c : cases) {
    const auto pause = relay::accept_pause(std::error_code(c.error, std::system_category()));
    EXPECT_EQ(pause, c.pauses ? relay::ACCEPT_PAUSE : std::chrono::milliseconds(0)) << std::strerror(c.error);
  }
}

TEST(RecordRelayServerTest, plainHttpIsServedOnlyOnLoopback) {
  relay::RelayOptions options;
  options.plain_http = true;
  options.host = "0.0.0.0";
  EXPECT_FALSE(relay::RelayServer::start(options).has_value());
  options.host = "127.0.0.1";
  auto server = relay::RelayServer::start(options);
  ASSERT_TRUE(server.has_value());
  EXPECT_TRUE((*server)->address().starts_with("http://127.0.0.1:"));
}

// Exchanges the HTTPS client never makes, over raw sockets to a plain-HTTP relay. Any address in
// 127.0.0.0/8 is this host, so a test plays several hosts by the address it connects from.
class RelayServerTest : public ::testing::Test {
 protected:
  void start(relay::RelayOptions options) {
    options.plain_http = true;
    auto started = relay::RelayServer::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().describe();
    server_ = std::move(*started);
  }

  base::FileHandle connect_from(const char* source) const {
    base::FileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &address.sin_addr);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << source;
    address.sin_port = htons(server_->port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
  }

  // Sends `request` and reads the answer until the relay closes: "" when it closed unanswered or
  // nothing came within 3 s.
  static std::string exchange(const base::FileHandle& socket, std::string_view request) {
    const auto sent = ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(request.size())) return {};
    std::string answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    char buffer[4096];
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{socket.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      const ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return answer;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::string exchange_from(const char* source, std::string_view request) const {
    return exchange(connect_from(source), request);
  }
  static int status_of(std::string_view answer) {
    if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
    return std::stoi(std::string(answer.substr(9, 3)));
  }

  static std::string get(const crypto::PublicKey& key) {
    return "GET /" + base::zbase32_encode(key) + " HTTP/1.1\r\nHost: relay\r\n\r\n";
  }
  static std::string put(const SignedRecord& record) {
    const Bytes body = record.encode();
    return "PUT /" + base::zbase32_encode(record.key) + " HTTP/1.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(as_text(body));
  }

  // Counts a moment of the relay's connections that a test waits for before it moves the clock.
  class Moments {
   public:
    void note() {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      changed_.notify_all();
    }
    // Whether the n-th has come; the bound of 5 s only stops a broken test.
    bool reached(int n) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return count_ >= n; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
  };

  // For a server that runs on them; made before the server so that they outlive its tasks.
  runtime::ManualClock clock_;
  Moments heads_started_;
  Moments heads_read_;
  std::unique_ptr<relay::RelayServer> server_;
};

// Idle connections from one host took every worker and then the queue, and the relay closed
// every connection past them, so no client was served while they were held.
TEST_F(RelayServerTest, aHostHoldingIdleConnectionsDoesNotShutOutOthers) {
  relay::RelayOptions options;
  options.max_connections = 3;
  options.per_address = 2;
  options.head_timeout = options.io_timeout = std::chrono::seconds(60);  // the idle ones outlast the test
  start(options);
  std::vector<base::FileHandle> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(connect_from("127.0.0.2"));
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", get(seeded(1).public_key))), 404);

  // Once that host has closed its connections it is served again.
  idle.clear();
  int status = 0;
  for (int i = 0; i < 200 && status == 0; ++i) {
    status = status_of(exchange_from("127.0.0.2", get(seeded(1).public_key)));
    if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(status, 404);
}

// A connection that sent nothing held its place for the whole io_timeout. The relay's deadlines
// run on a manual clock, so they pass when the test moves it and not in real time.
TEST_F(RelayServerTest, aConnectionThatSendsNoHeadGivesItsPlaceBack) {
  relay::RelayOptions options;
  options.clock = &clock_;
  options.on_head_started = [this] { heads_started_.note(); };
  options.on_head_read = [this] { heads_read_.note(); };
  options.max_connections = 1;  // the next client waits in the listening queue meanwhile
  options.head_timeout = std::chrono::milliseconds(100);
  options.io_timeout = std::chrono::seconds(60);
  start(options);
  const auto idle = connect_from("127.0.0.2");
  ASSERT_TRUE(heads_started_.reached(1)) << "the idle connection was never taken";
  const auto waiting = connect_from("127.0.0.1");
  clock_.advance(options.head_timeout);
  EXPECT_EQ(status_of(exchange(waiting, get(seeded(1).public_key))), 404);

  // The head's deadline ends with the head: a body that comes after it is still read.
  const std::string request = put(record_of(seeded(1), "late body", 1));
  const auto head_end = request.find("\r\n\r\n") + 4;
  const auto slow = connect_from("127.0.0.1");
  ASSERT_EQ(::send(slow.get(), request.data(), head_end, MSG_NOSIGNAL), static_cast<ssize_t>(head_end));
  ASSERT_TRUE(heads_read_.reached(2)) << "the slow head was never read";  // the first was the waiting one's
  // Well past the head's deadline and well inside the request's.
  clock_.advance(3 * options.head_timeout);
  EXPECT_EQ(status_of(exchange(slow, std::string_view(request).substr(head_end))), 204);
}

// Any client could fill the memory and the store folder with the records of fresh keys.
TEST_F(RelayServerTest, newKeysPastTheRecordCapAreRefusedUntilARecordExpires) {
  ostrel::testing::Sandbox store;
  relay::RelayOptions options;
  options.max_records = 2;
  options.store = store / "records";
  start(options);
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", put(record_of(seeded(1), "a", 1)))), 204);
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", put(record_of(seeded(2), "b", 1)))), 204);
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", put(record_of(seeded(3), "c", 1)))), 503);
  // A key already stored may still be replaced.
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", put(record_of(seeded(1), "a again", 2)))), 204);
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", get(seeded(3).public_key))), 404);
  const auto files = std::distance(std::filesystem::directory_iterator(store / "records"), {});
  EXPECT_EQ(files, 2);

  // Kept for 0 s: the third key finds the relay full of expired records, which make room.
  server_.reset();
  options.keep = std::chrono::seconds(0);
  start(options);
  for (std::uint8_t seed : {4, 5, 6}) {
    EXPECT_EQ(status_of(exchange_from("127.0.0.1", put(record_of(seeded(seed), "d", 1)))), 204) << int{seed};
  }
}

// A request line with no header lines after it was answered 400.
TEST_F(RelayServerTest, aRequestWithNoHeaderLinesIsAnswered) {
  start({});
  const auto keys = seeded(1);
  ASSERT_EQ(status_of(exchange_from("127.0.0.1", put(record_of(keys, "bare", 1)))), 204);
  const std::string request = "GET /" + base::zbase32_encode(keys.public_key) + " HTTP/1.0\r\n\r\n";
  EXPECT_EQ(status_of(exchange_from("127.0.0.1", request)), 200);
}

}  // namespace
}  // namespace ostrel::p2p
