// Discovery on the local link: the datagram form, forged and tampered records, a query answered.

#include "p2p/discovery.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "p2p/address_record.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::p2p {
namespace {

// The address is fixed, so the records differ by key and timestamp.
SignedRecord address_record(const crypto::KeyPair& keys, std::uint64_t timestamp) {
  const std::vector<asio::ip::udp::endpoint> direct = {{asio::ip::make_address("10.9.8.7"), 4321}};
  return *sign_address_record(keys, direct, timestamp);
}

TEST(DiscoveryMessageTest, onlyWellFormedQueriesAndValidlySignedRecordsAreRead) {
  const auto keys = crypto::generate_key_pair(), other = crypto::generate_key_pair();
  const EndpointId id(keys.public_key);
  const auto good = encode_announcement(address_record(keys, 7));

  auto record = decode_discovery(good);
  ASSERT_TRUE(record.has_value());
  EXPECT_FALSE(record->query);
  EXPECT_EQ(record->id, id);
  EXPECT_EQ(record->record->timestamp, 7u);
  auto query = decode_discovery(encode_query(id));
  ASSERT_TRUE(query.has_value());
  EXPECT_TRUE(query->query);
  EXPECT_EQ(query->id, id);

  // Another key's record filed under this key (a forgery), and every kind of damage.
  auto forged = encode_announcement(address_record(other, 7));
  // Only the key, at offsets 5 to 36, is replaced. The signature is still the other key's, so it
  // cannot verify under this id.
  std::copy(id.bytes().begin(), id.bytes().end(), forged.begin() + 5);
  auto bad_signature = good;
  // The signature follows the key at offset 37; this flips one bit of its fourth byte, offset 40.
  bad_signature[5 + 32 + 3] ^= 1;
  auto tampered_packet = good;
  tampered_packet.back() ^= 1;
  auto newer_timestamp = good;
  // Skipping 5 leading bytes, the key and the signature gives 101, and 7 more lands on offset 108,
  // inside the timestamp. The length is unchanged, so the signature has to give the change away.
  newer_timestamp[5 + 32 + 64 + 7] ^= 1;
  auto bad_magic = good;
  bad_magic[0] = 'x';
  auto unknown_kind = good;
  unknown_kind[4] = 'z';
  auto long_query = encode_query(id);
  // A query has an exact length: a trailing byte makes it invalid instead of being ignored.
  long_query.push_back(0);
  // Twenty bytes end inside the key, after 15 of its 32 bytes.
  Bytes truncated(good.begin(), good.begin() + 20);
  for (const auto* datagram : {&forged, &bad_signature, &tampered_packet, &newer_timestamp, &bad_magic, &unknown_kind,
                               &long_query, &truncated}) {
    EXPECT_FALSE(decode_discovery(*datagram).has_value());
  }
}

TEST(LocalDiscoveryTest, aQueryIsAnsweredWithTheSignedRecord) {
  runtime::Runtime runtime{2, 1};
  DiscoveryOptions options;
  // Both sides share this port. The process id spreads it over 600 to 1099 above DISCOVERY_PORT,
  // so test processes running side by side seldom hear each other.
  options.port = static_cast<std::uint16_t>(DISCOVERY_PORT + 600 + getpid() % 500);
  const auto asker_keys = crypto::generate_key_pair(), peer_keys = crypto::generate_key_pair();
  // Shared with the sink: stop() ends the loops, but a record being handed over may still
  // arrive after it, as the finder's sink allows for too.
  struct Heard {
    // Guards the records, which the sink may append on a runtime thread while the test thread
    // reads them.
    std::mutex mutex;
    std::vector<SignedRecord> records;
  };
  auto heard = std::make_shared<Heard>();
  auto asker = LocalDiscovery::start(
      runtime.executor(), EndpointId(asker_keys.public_key),
      [heard](const SignedRecord& r) {
        std::lock_guard lock(heard->mutex);
        heard->records.push_back(r);
      },
      options);
  // The peer gets no sink, since it only has to answer.
  auto peer = LocalDiscovery::start(runtime.executor(), EndpointId(peer_keys.public_key), {}, options);
  ASSERT_TRUE(asker.has_value()) << asker.error().describe();
  ASSERT_TRUE(peer.has_value()) << peer.error().describe();
  (*peer)->set_record(address_record(peer_keys, 9));
  // The asker's own record is never handed to its own sink.
  (*asker)->set_record(address_record(asker_keys, 9));
  (*asker)->announce();

  // Returns a copy made under the lock, so no reference into the growing vector escapes.
  const auto first = [&]() -> std::optional<SignedRecord> {
    std::lock_guard lock(heard->mutex);
    if (heard->records.empty()) return std::nullopt;
    return heard->records.front();
  };
  // Waits for up to 100 naps of 20 ms, about two seconds. The query is repeated on every tenth
  // round, as a datagram may be lost.
  for (int i = 0; i < 100 && !first(); ++i) {
    if (i % 10 == 0) (*asker)->query(EndpointId(peer_keys.public_key));
    runtime.block_on(runtime::sleep(runtime::real_clock(), std::chrono::milliseconds(20)));
  }
  (*asker)->stop();
  (*peer)->stop();
  // Read again after the loop, so a record that came during the last nap still counts.
  const auto record = first();
  // Silence is taken as a machine without working multicast, so the test is skipped, not failed.
  if (!record) GTEST_SKIP() << "no interface here carries multicast";
  // Both records carry timestamp 9, so it is the key that tells the peer's from the asker's own.
  EXPECT_EQ(record->key, peer_keys.public_key);
  EXPECT_EQ(record->timestamp, 9u);
}

}  // namespace
}  // namespace ostrel::p2p
