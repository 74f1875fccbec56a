/*
 * Checks how a record client gets its relay address from the environment and how a record key pair
 * is derived from an emoji code. The first test changes process-wide environment state and clears
 * it at the end.
 */
#include "invite/record_client.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "base/settings.hpp"
#include "crypto/blake3.hpp"
#include "p2p/endpoint.hpp"

namespace ostrel::invite {
namespace {

// An unset variable falls back to the built-in default, while a set but unusable address yields no
// client at all. A trailing slash is dropped from the address the client reports.
TEST(RecordClientTest, theRelayAddressComesFromTheSettings) {
  struct Case {
    std::optional<std::string> env;  // OSTREL_RECORD_RELAY; none: unset
    std::optional<std::string> address;  // the client's address; none: no client
  };
  const Case cases[] = {
      {std::nullopt, std::string(base::DEFAULT_RECORD_RELAY)},
      {"https://relay.example/", "https://relay.example"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"", std::nullopt},                        // no relay configured
      {"http://relay.example", std::nullopt},    // plain HTTP off loopback
      {"relay.example", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.env) ::setenv("OSTREL_RECORD_RELAY", c.env->c_str(), 1);
    else ::unsetenv("OSTREL_RECORD_RELAY");
    auto client = new_record_client(p2p::Endpoint{});
    EXPECT_EQ(client.has_value(), c.address.has_value()) << c.env.value_or("(unset)");
    if (client && c.address) {
      EXPECT_EQ((*client)->relay().address(), *c.address);
    }
  }
  ::unsetenv("OSTREL_RECORD_RELAY");
}

TEST(RecordClientTest, theRecordKeyDependsOnlyOnTheCode) {
  const EmojiCode a{1}, b{2};
  EXPECT_EQ(record_key_pair(a).public_key, record_key_pair(a).public_key);
  EXPECT_NE(record_key_pair(a).public_key, record_key_pair(b).public_key);
  // Rebuilds the derivation by hand, so a change of context string or hash fails here. Such a
  // change would move the records of existing codes to other keys.
  const auto seed = crypto::blake3_derive_key32(LOOKUP_CONTEXT, a);
  EXPECT_EQ(record_key_pair(a).public_key, crypto::key_pair_from_seed(seed).public_key);
}

}  // namespace
}  // namespace ostrel::invite
