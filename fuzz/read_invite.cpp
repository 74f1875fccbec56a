// libFuzzer target: pasted invite text. The input is read as a pasted link or emoji code (the
// check the add dialog runs, then what adding a link decodes), as an emoji code, as an endpoint
// id in text and in bytes, as a raw invite token, and as an emoji code's 16 bytes followed by a
// sealed record from the relay. What reads must come back the same from its writer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/codecs.hpp"
#include "invite/add_invite.hpp"
#include "invite/emoji.hpp"
#include "model/endpoint_id.hpp"
#include "model/invites.hpp"

namespace model = ostrel::model;
namespace invite = ostrel::invite;
using ostrel::ByteView;

namespace {

void check_token(ByteView bytes) {
  auto token = model::InviteToken::decode(bytes);
  if (!token) return;
  auto again = model::InviteToken::decode(token->encode());
  if (!again || again->inviter != token->inviter || again->secret != token->secret || again->name != token->name) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ByteView bytes(data, size);

  (void)invite::check_pasted_invite(text);
  if (auto rest = model::strip_invite_prefix(text)) {
    if (auto token = ostrel::base::base64url_decode(*rest)) check_token(*token);
  }
  check_token(bytes);

  if (auto code = invite::emoji_decode(text)) {
    auto again = invite::emoji_decode(invite::emoji_encode(*code));
    if (!again || *again != *code) std::abort();
  }

  if (auto id = model::parse_endpoint_id(text)) {
    auto again = model::parse_endpoint_id(id->to_text());
    if (!again || *again != *id) std::abort();
  }
  if (size >= model::ENDPOINT_ID_SIZE) (void)model::endpoint_id_from_bytes(bytes.first(model::ENDPOINT_ID_SIZE));

  if (size >= invite::EMOJI_CODE_SIZE) {
    invite::EmojiCode code{};
    std::copy_n(data, code.size(), code.begin());
    (void)invite::open_emoji_invite(code, text.substr(code.size()));
  }
  return 0;
}
