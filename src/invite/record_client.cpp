/*
 * Uses the emoji code as the meeting point of inviter and invitee: both derive the same key pair
 * from it, one publishing the sealed record under the public key, the other resolving that key.
 * The text passes through unopened; seal_emoji_invite runs before publishing and open_emoji_invite
 * after the lookup.
 */
#include "invite/record_client.hpp"

#include "base/settings.hpp"
#include "crypto/blake3.hpp"
#include "p2p/signed_record.hpp"

namespace ostrel::invite {

crypto::KeyPair record_key_pair(const EmojiCode& code) {
  return crypto::key_pair_from_seed(crypto::blake3_derive_key32(LOOKUP_CONTEXT, code));
}

Result<std::shared_ptr<RecordClient>> new_record_client(const p2p::Endpoint& /*endpoint*/) {
  p2p::RecordRelayOptions options;
  options.address = base::record_relay_address();
  // An empty setting ends here with its own message and never reaches RecordRelay::create.
  if (options.address.empty()) return fail("no record relay is configured", ErrorKind::Invalid);
  return make_record_client(std::move(options));
}

Result<std::shared_ptr<RecordClient>> make_record_client(p2p::RecordRelayOptions options) {
  auto relay = p2p::RecordRelay::create(std::move(options));
  if (!relay) return std::unexpected(relay.error());
  return std::make_shared<RecordClient>(std::move(*relay));
}

runtime::Task<Status> publish_emoji_invite(std::shared_ptr<RecordClient> client, EmojiCode code,
                                           std::string sealed_record) {
  const crypto::KeyPair keys = record_key_pair(code);
  // The longest record seal_emoji_invite makes, 180 bytes or 240 base64 characters, stays under
  // this limit.
  if (sealed_record.size() > p2p::MAX_USER_DATA) co_return fail("user data longer than 245 bytes", ErrorKind::Invalid);
  p2p::RecordAttributes attributes;
  attributes.add(std::string(p2p::USER_DATA_KEY), std::move(sealed_record));
  auto record = p2p::sign_record(keys, attributes, p2p::record_timestamp_now());
  if (!record) co_return std::unexpected(record.error());
  co_return co_await client->relay().publish(*record);
}

runtime::Task<Result<std::string>> lookup_emoji_invite(std::shared_ptr<RecordClient> client, EmojiCode code) {
  const crypto::PublicKey key = record_key_pair(code).public_key;
  auto record = co_await client->relay().resolve(key);
  if (!record) co_return std::unexpected(record.error());
  auto attributes = record->attributes();
  if (!attributes) co_return std::unexpected(attributes.error());
  auto user_data = attributes->first(p2p::USER_DATA_KEY);
  // Missing and empty user data count as the same failure; any other text is returned unchecked,
  // for open_emoji_invite to judge.
  if (!user_data || user_data->empty()) co_return fail(std::string(CODE_NOT_FOUND));
  co_return std::string(*user_data);
}

}  // namespace ostrel::invite
