/*
 * Packs attributes into a DNS response of TXT records, signs it together with a timestamp, and
 * reverses both steps. sign_record() signs the bytes that record_signable() yields and decode()
 * rebuilds the same bytes to verify them, so a change to that function affects both. Decoding
 * checks the signature but not the packet's structure, which read_record_packet() parses
 * separately through the bounds-checked Reader. Building and reading both derive the owner name
 * from the key.
 */
#include "p2p/signed_record.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/codecs.hpp"

namespace ostrel::p2p {
namespace {

constexpr std::uint16_t TYPE_TXT = 16;
constexpr std::uint16_t CLASS_IN = 1;
constexpr std::uint16_t FLAGS_AUTHORITATIVE_RESPONSE = 0x8400;  // QR and AA
constexpr std::size_t DNS_HEADER = 12;
constexpr std::size_t MAX_NAME = 255;
// The two top bits mark a pointer and the rest is an offset: 0xC000 | 12 is 0xC00C, the byte just
// after the header, where the first owner name starts.
constexpr std::uint16_t NAME_AT_HEADER_END = 0xC000 | DNS_HEADER;  // a compression pointer

std::unexpected<Error> invalid(std::string what) { return fail("invalid signed record: " + what, ErrorKind::Invalid); }

void put16(Bytes& out, std::uint16_t v) { append_big_endian(out, v); }
void put32(Bytes& out, std::uint32_t v) { append_big_endian(out, v); }
void put64(Bytes& out, std::uint64_t v) { append_big_endian(out, v); }

// DNS names compare without regard to ASCII case; bytes outside A to Z are compared as they are.
bool iequal(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A bounds-checked reader over the packet.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ == data_.size(); }
  std::optional<std::uint16_t> u16() {
    auto bytes = take(2);
    if (!bytes) return std::nullopt;
    return static_cast<std::uint16_t>(from_big_endian(*bytes));
  }
  std::optional<std::uint32_t> u32() {
    auto hi = u16();
    auto lo = u16();
    if (!hi || !lo) return std::nullopt;
    return static_cast<std::uint32_t>(*hi) << 16 | *lo;
  }
  std::optional<ByteView> take(std::size_t n) {
    // The subtraction can't wrap, as offset_ never passes the end, whereas offset_ + n could
    // overflow for a large n. A failed take leaves the offset where it was.
    if (data_.size() - offset_ < n) return std::nullopt;
    ByteView v = data_.subspan(offset_, n);
    offset_ += n;
    return v;
  }
  // A domain name at the current position, in dotted form without the final dot, following
  // compression pointers (each must point strictly backwards, so there is no loop).
  std::optional<std::string> name() {
    std::string out;
    std::size_t pos = offset_;
    std::size_t limit = offset_;  // a pointer must point before this
    bool jumped = false;
    std::size_t wire_length = 0;
    while (true) {
      if (pos >= data_.size()) return std::nullopt;
      const std::uint8_t len = data_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= data_.size()) return std::nullopt;
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | data_[pos + 1];
        // Only the first pointer moves the reader: in the record the name ends there, wherever its
        // remaining labels are stored.
        if (!jumped) offset_ = pos + 2;
        jumped = true;
        // `limit` falls with each jump. For a name at offset 50 a pointer to 12 is accepted, and a
        // second one met after it must aim below 12.
        if (target >= limit) return std::nullopt;
        limit = target;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return std::nullopt;  // reserved label types
      // Counts the length bytes as well as the text, the final zero included, so a name assembled
      // through pointers keeps to the 255-byte limit too.
      wire_length += 1 + len;
      if (wire_length > MAX_NAME) return std::nullopt;
      if (len == 0) {
        if (!jumped) offset_ = pos + 1;
        return out;
      }
      if (pos + 1 + len > data_.size()) return std::nullopt;
      if (!out.empty()) out.push_back('.');
      out.append(reinterpret_cast<const char*>(data_.data() + pos + 1), len);
      pos += 1 + len;
    }
  }

 private:
  ByteView data_;
  std::size_t offset_ = 0;
};

}  // namespace

std::optional<std::string_view> RecordAttributes::first(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::vector<std::string_view> RecordAttributes::all(std::string_view key) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries) {
    if (k == key) out.push_back(v);
  }
  return out;
}

std::string record_owner_name(const crypto::PublicKey& key) {
  return std::string(RECORD_LABEL) + "." + base::zbase32_encode(key);
}

Result<Bytes> build_record_packet(const crypto::PublicKey& key, const RecordAttributes& attributes,
                                  std::uint32_t ttl) {
  Bytes out;
  put16(out, 0);  // id
  put16(out, FLAGS_AUTHORITATIVE_RESPONSE);
  put16(out, 0);  // questions
  if (attributes.entries.size() > 0xFFFF) return invalid("too many attributes");
  put16(out, static_cast<std::uint16_t>(attributes.entries.size()));
  put16(out, 0);  // authority
  put16(out, 0);  // additional
  bool named = false;
  for (const auto& [k, v] : attributes.entries) {
    // read_record_packet() splits at the first '=', so a name that is empty or contains one would
    // not come back as written.
    if (k.empty() || k.find('=') != std::string::npos) return invalid("attribute name");
    const std::string text = k + "=" + v;
    if (text.size() > MAX_TXT_STRING) return invalid("attribute longer than 255 bytes");
    if (!named) {
      // The owner name in full once, right after the header; later records point to it.
      const std::string z32 = base::zbase32_encode(key);
      for (std::string_view label : {RECORD_LABEL, std::string_view(z32)}) {
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
      }
      out.push_back(0);
      named = true;
    } else {
      put16(out, NAME_AT_HEADER_END);
    }
    put16(out, TYPE_TXT);
    put16(out, CLASS_IN);
    put32(out, ttl);
    // The data length covers the string's own length byte: "a=b" is written as 4, then 3, then the
    // text. The 255-byte check above keeps the second number within one byte.
    put16(out, static_cast<std::uint16_t>(1 + text.size()));
    out.push_back(static_cast<std::uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    if (out.size() > MAX_RECORD_PACKET) return invalid("packet longer than 1,000 bytes");
  }
  return out;
}

Result<RecordAttributes> read_record_packet(ByteView packet, const crypto::PublicKey& key) {
  Reader in(packet);
  auto id = in.u16();
  auto flags = in.u16();
  auto questions = in.u16();
  auto answers = in.u16();
  auto authority = in.u16();
  auto additional = in.u16();
  if (!id || !flags || !questions || !answers || !authority || !additional) return invalid("short header");
  for (unsigned i = 0; i < *questions; ++i) {
    if (!in.name() || !in.u16() || !in.u16()) return invalid("truncated question");
  }
  const std::string owner = record_owner_name(key);
  RecordAttributes out;
  // Added as unsigned int, since three 16-bit counts may sum past 65,535. The three sections share
  // one record layout, so a single loop reads them all.
  const unsigned records = static_cast<unsigned>(*answers) + *authority + *additional;
  for (unsigned i = 0; i < records; ++i) {
    auto name = in.name();
    auto type = in.u16();
    auto klass = in.u16();
    auto ttl = in.u32();
    auto length = in.u16();
    if (!name || !type || !klass || !ttl || !length) return invalid("truncated record");
    // The data is taken before the type is looked at, so a skipped record still moves the reader
    // on to the next one.
    auto rdata = in.take(*length);
    if (!rdata) return invalid("truncated record data");
    if (*type != TYPE_TXT || !iequal(*name, owner)) continue;
    Reader strings(*rdata);
    while (!strings.at_end()) {
      auto len = strings.take(1);
      auto text = len ? strings.take((*len)[0]) : std::nullopt;
      if (!text) return invalid("truncated text string");
      const std::string_view s = as_text(*text);
      const auto eq = s.find('=');
      // A string without '=' or with an empty name is ignored rather than an error. "a=b=c" gives
      // the name "a" and the value "b=c".
      if (eq == std::string_view::npos || eq == 0) continue;
      out.add(std::string(s.substr(0, eq)), std::string(s.substr(eq + 1)));
    }
  }
  if (!in.at_end()) return invalid("trailing bytes");
  return out;
}

Bytes record_signable(std::uint64_t timestamp, ByteView packet) {
  // Bencoded fields: timestamp 7 and a 12-byte packet give "3:seqi7e1:v12:" followed by the
  // packet. Signer and verifier must agree on every byte.
  const std::string head = "3:seqi" + std::to_string(timestamp) + "e1:v" + std::to_string(packet.size()) + ":";
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Bytes SignedRecord::encode() const {
  Bytes out(signature.begin(), signature.end());
  put64(out, timestamp);
  out.insert(out.end(), packet.begin(), packet.end());
  return out;
}

Result<SignedRecord> SignedRecord::decode(const crypto::PublicKey& key, ByteView body) {
  // Comes before the memcpy and the subspan, which don't check the length themselves.
  if (body.size() < SIGNED_RECORD_HEADER) return invalid("too short");
  if (body.size() > MAX_SIGNED_RECORD) return invalid("packet longer than 1,000 bytes");
  SignedRecord record;
  record.key = key;
  std::memcpy(record.signature.data(), body.data(), record.signature.size());
  record.timestamp = from_big_endian(body.subspan(crypto::ED25519_SIGNATURE_SIZE, 8));
  record.packet.assign(body.begin() + SIGNED_RECORD_HEADER, body.end());
  // The timestamp is signed along with the packet, so changing either one, or pairing it with
  // another, fails here.
  if (!crypto::verify(key, record_signable(record.timestamp, record.packet), record.signature)) {
    return invalid("bad signature");
  }
  return record;
}

Result<SignedRecord> sign_record(const crypto::KeyPair& signer, const RecordAttributes& attributes,
                                 std::uint64_t timestamp, std::uint32_t ttl) {
  auto packet = build_record_packet(signer.public_key, attributes, ttl);
  if (!packet) return std::unexpected(packet.error());
  SignedRecord record;
  record.key = signer.public_key;
  record.timestamp = timestamp;
  record.packet = std::move(*packet);
  record.signature = crypto::sign(signer.secret, record_signable(timestamp, record.packet));
  return record;
}

std::uint64_t record_timestamp_now() {
  const auto since = base::wall_now().time_since_epoch();
  // A time before the epoch would become a huge number when cast to unsigned, and records signed
  // later with a correct clock would then count as older.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

}  // namespace ostrel::p2p
