#include "p2p/record_relay.hpp"

#include <gtest/gtest.h>

#include "base/codecs.hpp"
#include "base/fake_http.hpp"
#include "base/https.hpp"
#include "p2p/relay_fixture.hpp"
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

}  // namespace
}  // namespace ostrel::p2p
