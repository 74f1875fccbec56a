// libFuzzer target: the record relay's answer to a lookup of an emoji invite, served by a
// loopback HTTP server of the target's own. The input is an emoji code (16 bytes), a byte that
// picks the HTTP status and whether the rest is served as it is or signed first by the code's
// record key as a record's timestamp and packet (no input carries a valid signature by chance),
// and the rest. A lookup may succeed only on a 2xx answer holding a record signed by the code's
// key, with the user data of its packet; that user data, published again, reads back the same.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/fake_http.hpp"
#include "base/https.hpp"
#include "invite/emoji.hpp"
#include "invite/record_client.hpp"
#include "p2p/signed_record.hpp"
#include "runtime/runtime.hpp"

namespace invite = ostrel::invite;
namespace p2p = ostrel::p2p;
using ostrel::ByteView;

namespace {

constexpr std::array<int, 8> STATUSES = {200, 200, 204, 299, 301, 404, 500, 199};

struct Relay {
  ostrel::testing::FakeHttpServer server{""};
  std::shared_ptr<invite::RecordClient> client;
  ostrel::runtime::Runtime runtime{1, 2};
  Relay() {
    ostrel::base::https_global_init();
    p2p::RecordRelayOptions options;
    options.address = server.url("/relay");
    client = invite::make_record_client(options).value();
  }
};

// The record `bytes` (timestamp, packet) would be once signed by `keys`, in the relay's form.
ostrel::Bytes signed_body(const ostrel::crypto::KeyPair& keys, ByteView bytes) {
  if (bytes.size() < 8) return {bytes.begin(), bytes.end()};
  p2p::SignedRecord record;
  record.key = keys.public_key;
  record.timestamp = ostrel::from_big_endian(bytes.first(8));
  record.packet.assign(bytes.begin() + 8, bytes.end());
  record.signature = ostrel::crypto::sign(keys.secret, p2p::record_signable(record.timestamp, record.packet));
  return record.encode();
}

// What a relay keeps of `user_data` once the inviter published it, read as the invitee does.
void check_published(const invite::EmojiCode& code, const std::string& user_data) {
  p2p::RecordAttributes attributes;
  attributes.add(std::string(p2p::USER_DATA_KEY), user_data);
  auto record = p2p::sign_record(invite::record_key_pair(code), attributes, 1);
  if (!record) std::abort();
  auto stored = p2p::SignedRecord::decode(record->key, record->encode());
  if (!stored) std::abort();
  auto read = stored->attributes();
  if (!read || read->first(p2p::USER_DATA_KEY) != user_data) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < invite::EMOJI_CODE_SIZE + 1) return 0;
  // Never torn down: the server's thread and the runtime's live as long as the process.
  static auto* relay = new Relay;
  invite::EmojiCode code{};
  std::copy_n(data, code.size(), code.begin());
  const std::uint8_t choice = data[code.size()];
  const ByteView rest(data + code.size() + 1, size - code.size() - 1);
  const int status = STATUSES[choice % STATUSES.size()];
  const bool sign = (choice & 0x80) != 0;
  const auto keys = invite::record_key_pair(code);
  const ostrel::Bytes body = sign ? signed_body(keys, rest) : ostrel::Bytes(rest.begin(), rest.end());
  relay->server.set_answer(ostrel::testing::http_answer(status, std::string(ostrel::as_text(body))));

  auto found = relay->runtime.block_on(invite::lookup_emoji_invite(relay->client, code));
  if (!found) {
    if (found.error().message.empty()) std::abort();
    return 0;
  }
  if (status < 200 || status > 299 || found->empty()) std::abort();
  auto record = p2p::SignedRecord::decode(keys.public_key, body);
  if (!record) std::abort();
  auto attributes = record->attributes();
  if (!attributes || attributes->first(p2p::USER_DATA_KEY) != *found) std::abort();
  check_published(code, *found);
  (void)invite::open_emoji_invite(code, *found);
  return 0;
}
