#pragma once
// Publishing and looking up emoji invites at the record relay.
//
// The inviter derives an Ed25519 key pair from the emoji code and publishes, under its public
// key, a signed record whose only content is the sealed invite (user data); the invitee, holding
// the same code, derives the same key and fetches the record. The relay sees a key, a signature
// and an opaque text, never the code or the invite.
//
// Deadlines are the callers' (8 s for both in the invite command and the add path): wrap the
// calls in runtime::timeout. Any number of publications and lookups may run at once over one
// client; the client is immutable once made.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "invite/emoji.hpp"
#include "p2p/record_relay.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::p2p {
class Endpoint;
}

namespace ostrel::invite {

// The BLAKE3 key-derivation context of the record key; the same on every installation.
inline constexpr std::string_view LOOKUP_CONTEXT = "ostrel.app 2026 emoji invite key 1";
static_assert(LOOKUP_CONTEXT.size() == 34);

inline constexpr std::string_view CODE_NOT_FOUND =
    "Couldn't find that code. Check your connection or ask for a new invite.";

// The record key pair of a code: its seed is the 32-byte derivation over the code.
crypto::KeyPair record_key_pair(const EmojiCode& code);

// The signed-record client kept in Core's `record_client`: the record relay's address and the
// HTTPS client that reaches it.
class RecordClient {
 public:
  explicit RecordClient(p2p::RecordRelay relay) : relay_(std::move(relay)) {}
  const p2p::RecordRelay& relay() const { return relay_; }

 private:
  p2p::RecordRelay relay_;
};

// The client for the record relay of the settings (base::record_relay_address). Uses no network.
// Fails when no relay is configured (an empty setting) or its address is invalid. The endpoint
// is the bound one; the client resolves names as the system does, like the endpoint.
Result<std::shared_ptr<RecordClient>> new_record_client(const p2p::Endpoint& endpoint);
// The same with explicit options (a test's relay and certificate authority).
Result<std::shared_ptr<RecordClient>> make_record_client(p2p::RecordRelayOptions options);

// Publishes `sealed_record` (the text of seal_emoji_invite, at most 245 bytes) under the code's
// record key, with a time to live of 30 s. The errors are the relay client's own; callers show
// their own message instead.
runtime::Task<Status> publish_emoji_invite(std::shared_ptr<RecordClient> client, EmojiCode code,
                                           std::string sealed_record);

// Fetches the code's record and gives its user data, the sealed record text. A record without
// user data fails with CODE_NOT_FOUND; every other failure carries the relay client's error.
runtime::Task<Result<std::string>> lookup_emoji_invite(std::shared_ptr<RecordClient> client, EmojiCode code);

}  // namespace ostrel::invite
