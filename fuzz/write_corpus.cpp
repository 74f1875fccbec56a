// Writes the seed corpus of the fuzz targets: the test fixtures of every image format, including
// their transparent, interlaced, oriented and icon variants, and for the readers of what a peer
// or a paste gives, valid records written by the project's own writers, and valid transfer streams
// built from the sender's codec and packer. Every seed is the same on every run. Run by fuzz/run.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "agent/protocol.hpp"
#include "base/codecs.hpp"
#include "base/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/ed25519.hpp"
#include "files/blocks/codec.hpp"
#include "files/manifest.hpp"
#include "files/pack/zip_writer.hpp"
#include "files/send_list.hpp"
#include "files/stream_fixtures.hpp"
#include "fixtures.hpp"
#include "gallery/fixtures.hpp"
#include "invite/emoji.hpp"
#include "invite/record_client.hpp"
#include "model/history.hpp"
#include "model/invites.hpp"
#include "model/jobs.hpp"
#include "model/meta.hpp"
#include "model/outbox/record.hpp"
#include "model/profile.hpp"
#include "net/frame.hpp"
#include "net/hello.hpp"
#include "p2p/address_record.hpp"
#include "p2p/discovery.hpp"
#include "p2p/signed_record.hpp"
#include "receive_cases.hpp"

namespace img = ostrel::testing::images;
namespace files = ostrel::files;
namespace model = ostrel::model;
namespace net = ostrel::net;
using ostrel::Bytes;
using ostrel::ByteView;
using ostrel::testing::append;
using ostrel::testing::append_file;

namespace {

// Makes the folder and its parents first, then replaces a file of the same name, so a second run
// overwrites the seeds in place. The stream is a temporary that closes at the end of its
// statement, so the file is complete when this returns; `folder_stream` relies on that when it
// stats the file straight after.
void put(const std::filesystem::path& dir, const std::string& name, const ostrel::Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text(std::string_view value) { return ostrel::to_bytes(value); }

// The compact text of `value` as bytes. `value()` throws when the JSON can't be written, and
// nothing here catches it, so such a seed ends the run before its file is made.
Bytes json(const ostrel::json::Json& value) { return text(ostrel::json::dump_compact(value).value()); }

// Collects an archive in memory.
class ArchiveBytes final : public files::zip::ByteSink {
 public:
  // Appends in call order and always reports success, so nothing written to an archive here can
  // fail on the sink's side.
  ostrel::Status write(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  // Everything written so far; it is a whole archive only once the writer has finished.
  Bytes bytes;
};

// A folder, a stored file and a compressed one; `large` gives the files zip64 sizes.
Bytes archive(bool large) {
  // Declared before the writer that is given it, so that it is destroyed after the writer.
  ArchiveBytes sink;
  files::zip::ZipWriter writer(sink);
  (void)writer.add_folder("photos/");
  (void)writer.start_file("photos/a.txt", files::zip::Method::Stored, large);
  (void)writer.write(text("plain bytes\n"));
  (void)writer.start_file("photos/b.txt", files::zip::Method::Deflated, large);
  // Forty writes of the same 44-byte line, 1,760 bytes in all: repetition gives DEFLATE something
  // to shrink, and the entry's data arrives in pieces rather than in one call.
  for (int i = 0; i < 40; ++i) (void)writer.write(text("the quick brown fox jumps over the lazy dog\n"));
  (void)writer.finish();
  // Taken after `finish`, because a ZIP file's central directory comes at its end and a reader
  // needs it to find the entries.
  return sink.bytes;
}

// The per-entry stream of `manifest`: each file's blocks, compressed where that shrinks them, and
// its hash.
Bytes entry_stream(const files::Manifest& manifest, bool compressed) {
  Bytes out;
  // `i` counts folders too, though they add nothing to the stream, because `content_of` chooses by
  // position in the whole list. In the "photos" list, a.txt is entry 1 and gets bytes that don't
  // shrink, while b.txt is entry 2 and gets text. An empty file still adds its hash.
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    if (manifest.entries[i].is_file()) append_file(out, ostrel::fuzzing::content_of(i, *manifest.entries[i].bytes), compressed);
  }
  return out;
}

// The folder-mode stream of `manifest`, packed by the sender's own packer from files written
// under `scratch`: the chunks with their progress, the end, the archive's hash and the file hashes.
Bytes folder_stream(const files::Manifest& manifest, const std::filesystem::path& scratch) {
  // Starts without sources; the loop adds one for each file in list order and none for a folder,
  // so a source's index is not its entry's index once a folder comes before it.
  files::Prepared prepared{manifest, {}};
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const files::Entry& entry = manifest.entries[i];
    const std::filesystem::path path = scratch / entry.path;
    if (entry.is_folder()) {
      std::filesystem::create_directories(path);
      continue;
    }
    // The same content by the same index as in `entry_stream`, so both forms of stream carry equal
    // files for a given list.
    put(path.parent_path(), path.filename().string(), ostrel::fuzzing::content_of(i, *entry.bytes));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    // The file must exist by now: `canonical` fails on a missing path, and the modification time
    // comes from the stat just above.
    prepared.sources.push_back({std::filesystem::canonical(path), files::modified_time(st)});
  }
  // Packs from the files on disk, so it has to run before the scratch folder is removed.
  auto stream = ostrel::testing::folder_stream(prepared);
  if (!stream) std::abort();
  // Leaves the path free for the next list, which uses the same scratch folder and must not find
  // this one's files there.
  std::filesystem::remove_all(scratch);
  // `*stream` is not itself a local variable, so without the move the bytes would be copied out of
  // the result.
  return std::move(*stream);
}

// A valid stream for every list of the receive_stream target, plain and compressed.
void put_streams(const std::filesystem::path& root) {
  // One path serves all lists, since they are packed one after another and `folder_stream` removes
  // the folder when it is done.
  const auto scratch = std::filesystem::temp_directory_path() / "ostrel-corpus-folder";
  const auto& lists = ostrel::fuzzing::receive_lists();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (bool compressed : {false, true}) {
      // The selector is the byte the target reads first. List 4 compressed gives 4 << 1 | 1 = 9,
      // and the target gets back 9 >> 1 = 4 and a set bit 0. A selector that doesn't match the
      // stream after it would make the seed a stream of another list.
      Bytes input = {ostrel::fuzzing::receive_selector(i, compressed)};
      // Folder mode needs both compression and a folder in the list, so just lists 4 and 5 in
      // their compressed form take the packed stream. The plain form of those two, and both forms
      // of the others, go file by file.
      append(input, ostrel::fuzzing::folder_mode(lists[i], compressed) ? folder_stream(lists[i], scratch) : entry_stream(lists[i], compressed));
      put(root / "receive_stream", std::to_string(i) + (compressed ? "-compressed.bin" : "-plain.bin"), input);
    }
  }
}

void put_peer_records(const std::filesystem::path& root) {
  put(root / "read_zip", "small.zip", archive(false));
  put(root / "read_zip", "zip64.zip", archive(true));

  // Holds a folder (no size), a file with bytes and an empty file, so that a missing size and a
  // size of 0 both occur.
  const files::Manifest list{{{"photos", std::nullopt}, {"photos/a.jpg", 1200}, {"notes.txt", 0}}};
  put(root / "parse_manifest", "object.json", text(files::serialize_manifest(list)));
  // Written by hand with arrays in place of objects: the outer array is the manifest, the next its
  // entries, and each entry a path and a size, with null for a folder.
  put(root / "parse_manifest", "array.json", text(R"([[["photos",null],["photos/a.jpg",1200]]])"));
  // Two sources for three entries, because the folder has none: the first belongs to photos/a.jpg
  // and the second to notes.txt, whose time is left at its zero value.
  const files::Prepared prepared{
      list, {{"/home/someone/a.jpg", files::FileTime(std::chrono::seconds(1'700'000'000))}, {"/tmp/notes.txt", {}}}};
  put(root / "parse_manifest", "prepared.json", text(files::serialize_prepared(prepared).value()));

  // These bytes serve three seeds below: the meta's id, the invite token's secret and the emoji
  // code. They must be at least as long as the longest of those, since `copy_n` takes the target's
  // size and doesn't look at the source's.
  const Bytes id_bytes = ostrel::fuzzing::fixed_id_bytes();
  const model::Meta meta{ostrel::base::base64url_encode(id_bytes), "For the trip", 24, 1'700'000'000};
  put(root / "parse_meta", "meta.json", text(model::serialize_meta(meta).value()));
  // The same id with the other fields at their low end: empty text, zero and no time.
  put(root / "parse_meta", "unsent.json", text(model::serialize_meta({meta.id, "", 0, std::nullopt}).value()));

  put(root / "read_frame", "hello.json", json(net::hello_json({"Sam", "c2VjcmV0LXRpY2tldA", true, true, true})));
  // The array form by hand: null stands in the ticket's place and a single true follows.
  put(root / "read_frame", "hello_array.json", text(R"(["Sam",null,true])"));
  put(root / "read_frame", "welcome.json", json(net::reply_json(net::HelloReply::welcome(4, "Alex"))));
  put(root / "read_frame", "pending.json", json(net::reply_json(net::HelloReply::pending())));
  put(root / "read_frame", "probe.json", json(ostrel::json::Json(meta.id)));
  put(root / "read_frame", "previews.json", text(R"([[1,"/9j/4AAQSkZJRg=="],[3,"iVBORw0KGgo="]])"));

  // The plain length in three bytes, as the target reads it, then the body.
  Bytes plain = text("the quick brown fox jumps over the lazy dog\n");
  for (int i = 0; i < 6; ++i) plain.insert(plain.end(), plain.begin(), plain.end());
  // Big-endian, and one less than the length, so that zero stands for one byte and an empty block
  // has no form. A plain length of 65,536 would be written as 00 FF FF.
  Bytes block = {static_cast<std::uint8_t>((plain.size() - 1) >> 16), static_cast<std::uint8_t>((plain.size() - 1) >> 8),
                 static_cast<std::uint8_t>(plain.size() - 1)};
  const Bytes body = files::compress_block(plain).value();
  block.insert(block.end(), body.begin(), body.end());
  put(root / "inflate_block", "text.bin", block);

  Bytes seed(32);
  // Counts 1 to 32, filling the 32 bytes an Ed25519 seed has; the key pair made from it is
  // therefore the same each time.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  model::InviteToken token;
  std::copy_n(ostrel::crypto::key_pair_from_seed(seed).value().public_key.begin(), token.inviter.bytes.size(),
              token.inviter.bytes.begin());
  std::copy_n(id_bytes.begin(), token.secret.size(), token.secret.begin());
  token.name = "Sam";
  // The name, inviter and secret have to be set before this, as both the link and token.bin encode
  // the token as it stands. The link is the prefix and then the token in base64url.
  put(root / "read_invite", "link.txt",
      text(std::string(model::INVITE_PREFIX) + ostrel::base::base64url_encode(token.encode())));
  put(root / "read_invite", "token.bin", token.encode());
  put(root / "read_invite", "id.txt", text(token.inviter.to_text()));
  ostrel::invite::EmojiCode code{};
  std::copy_n(id_bytes.begin(), code.size(), code.begin());
  put(root / "read_invite", "emoji.txt", text(ostrel::invite::emoji_encode(code)));

  namespace agent = ostrel::agent;
  // Made from the same seed as the invite above, so the friend a command names is that invite's
  // inviter.
  const auto friend_id = model::endpoint_id_from_bytes(ostrel::crypto::key_pair_from_seed(seed).value().public_key);
  put(root / "read_agent", "friends.json", json(agent::write_command(agent::FriendsCommand{})));
  put(root / "read_agent", "status.json", json(agent::write_command(agent::StatusCommand{meta.id})));
  // One path has a space and the other a letter outside ASCII, so the seed covers text that is
  // easily split or mangled.
  put(root / "read_agent", "send.json",
      json(agent::write_command(agent::SendCommand{agent::TargetId{friend_id.value()}, "job-1", {"/tmp/a b", "/tmp/é"}})));
  // Written by hand to name the target by its contact name, where the seed above names it by id.
  put(root / "read_agent", "send_by_name.json", text(R"({"Send":{"paths":["/x"],"to":{"Name":"Sam"}}})"));
  // The secret takes a span of exactly 32 bytes, so `seed` may not become shorter than that.
  put(root / "read_agent", "session.json",
      text(agent::write_session({meta.id, agent::SessionSecret(std::span<const std::uint8_t, 32>(seed.data(), 32))}).value()));
}


// Signed records as the local network and the relay hand them over: discovery datagrams, a
// record's relay form, its DNS packet, a timestamp and packet for the target to sign, addresses.
void put_signed_records(const std::filesystem::path& root) {
  namespace p2p = ostrel::p2p;
  const auto dir = root / "read_record";
  const auto keys = ostrel::fuzzing::fixed_key_pair();
  // One address of each kind: IPv4, IPv6, and IPv4 mapped into IPv6, the last with a one-digit
  // port.
  const std::vector<asio::ip::udp::endpoint> addresses = {
      {asio::ip::make_address("192.168.1.20"), 47'000},
      {asio::ip::make_address("2001:db8::1"), 47'000},
      {asio::ip::make_address("::ffff:10.0.0.7"), 9},
  };
  // The timestamp is a constant, not the clock's time, because it goes into the record and would
  // otherwise change the seeds on each run.
  const auto record = p2p::sign_address_record(keys, addresses, 1'700'000'000'000'000).value();
  put(dir, "announcement.bin", p2p::encode_announcement(record));
  put(dir, "query.bin", p2p::encode_query(p2p::EndpointId(keys.public_key)));
  put(dir, "relay_form.bin", record.encode());
  put(dir, "packet.bin", record.packet);

  p2p::RecordAttributes attributes;
  attributes.add("addr", "[2001:db8::2]:443");
  attributes.add("relay", "https://relay.example/r");
  attributes.add("user-data", "c2VhbGVk");
  const Bytes packet = p2p::build_record_packet(keys.public_key, attributes).value();
  Bytes timed;
  // The argument's type sets how many bytes are written, so the explicit 64-bit type is what makes
  // this eight; a narrower one would shift the packet behind it.
  ostrel::append_big_endian(timed, std::uint64_t{1'700'000'000'000'000});
  append(timed, packet);
  put(dir, "to_sign.bin", timed);
  put(dir, "address_v4.txt", text("1.2.3.4:5678"));
  // IPv6 needs the brackets, or the port's colon couldn't be told from those of the address.
  put(dir, "address_v6.txt", text("[2001:db8::1]:443"));
  put(dir, "address_mapped.txt", text("[::ffff:10.0.0.1]:9"));
}

// friends.json, history.json and a saved transfer record as the writers make them.
void put_stored_state(const std::filesystem::path& root) {
  // Key pair 2 is also the one contact in the read_saved_record target's profile, a friend there.
  // The two saved records below must name this peer to count as a friend's transfer in that
  // target; with another key they would no longer match its contact.
  const auto friend_id = model::endpoint_id_from_bytes(ostrel::fuzzing::fixed_key_pair(2).public_key).value();
  const auto other_id = model::endpoint_id_from_bytes(ostrel::fuzzing::fixed_key_pair(3).public_key).value();
  const std::string id = ostrel::fuzzing::fixed_transfer_id();

  model::Profile profile;
  profile.name = "Ann";
  profile.downloads = "/home/ann/Downloads";
  profile.downloads_migrated = true;
  profile.invites[id] = 1'700'604'800;
  profile.contacts[friend_id] = {"Sam", model::ContactStatus::Friend, std::nullopt};
  // The quotes in the name make the writer escape them, and the third field, empty for the friend,
  // holds an id here.
  profile.contacts[other_id] = {"Bo \"B\"", model::ContactStatus::Outgoing, id};
  put(root / "read_profile", "friends.json", text(model::write_profile(profile).value()));

  const files::Manifest one_file{{{"pic.png", 1200}}};
  model::Job received = model::new_job(friend_id, "Sam", one_file);
  // Set by hand over whatever `new_job` chose, so that the seed depends on fixed values.
  received.view.id = id;
  received.view.incoming = true;
  received.view.phase = model::Phase::Done;
  received.view.finished = 1'700'000'000;
  received.view.path = "/home/ann/Downloads/pic.png";
  model::Job sent = model::new_job(other_id, "Bo", {{{"photos", std::nullopt}, {"photos/a.jpg", 30}}});
  // Parentheses matter: this is sixteen bytes of value 7, where braces would make two bytes, 16
  // and 7.
  sent.view.id = ostrel::base::base64url_encode(Bytes(16, 7));
  sent.view.phase = model::Phase::Failed;
  sent.view.error = "Transfer interrupted.";
  sent.view.finished = 1'700'000'001;
  sent.agent = model::AgentRequest{"req-1", "f1ng3r"};
  sent.sources = {{0, "/home/ann/photos/a.jpg"}};
  std::vector<model::Job> jobs;
  // Moved, so neither job may be used after this; the received one comes first in the history.
  jobs.push_back(std::move(received));
  jobs.push_back(std::move(sent));
  put(root / "read_history", "history.json", text(model::write_history(jobs).value()));

  const model::Meta meta{id, "For the trip", 24, 1'700'000'000};
  const files::Prepared prepared{one_file, {{"/home/ann/pic.png", files::FileTime(std::chrono::seconds(1'700'000'000))}}};
  // The first field must be `id`, the name of the job file in the read_saved_record target, which
  // compares the two. This record and the next differ in the flag and the kind of payload, and
  // just this one has an agent request.
  model::Record outgoing{id, friend_id, model::AgentRequest{"req-1", "f1ng3r"}, meta, false, model::SendPayload{prepared}};
  // Saved without a tag, since the target puts the tag in front of its input itself.
  put(root / "read_saved_record", "send.json", text(model::serialize_record(outgoing).value()));
  // The receiving counterpart, caught while its file is being placed: the two paths have the same
  // file name, first in a hidden folder inside the downloads folder, then directly in it.
  model::Record incoming{id, friend_id, std::nullopt, meta, true, model::ReceivePayload{one_file},
                         model::Placing{"/home/ann/Downloads/.ostrel-abc123/pic.png", "/home/ann/Downloads/pic.png"}};
  put(root / "read_saved_record", "receive.json", text(model::serialize_record(incoming).value()));
}

// Relay answers to an emoji invite's lookup: the code, the status and form byte, then the body.
void put_relay_answers(const std::filesystem::path& root) {
  namespace p2p = ostrel::p2p;
  namespace invite = ostrel::invite;
  model::InviteToken token;
  const auto keys = ostrel::fuzzing::fixed_key_pair();
  std::copy_n(keys.public_key.begin(), token.inviter.bytes.size(), token.inviter.bytes.begin());
  std::copy_n(ostrel::fuzzing::fixed_id_bytes().begin(), token.secret.size(), token.secret.begin());
  token.name = "Sam";
  // Expires in 2100, so that the seed opens for years.
  const auto sealed = invite::seal_emoji_invite(token.encode(), 4'102'444'800).value();
  p2p::RecordAttributes attributes;
  attributes.add(std::string(p2p::USER_DATA_KEY), sealed.record);
  // Signed with the key pair derived from the sealed invite's code. `answer` puts that same code
  // first in the seed, so the code and the record that follows belong together.
  const auto record = p2p::sign_record(invite::record_key_pair(sealed.code), attributes, 1'700'000'000'000'000).value();
  // Lays out one input: the code's bytes, one choice byte, then the body with no length, so the
  // body runs to the end of the input.
  const auto answer = [&](std::uint8_t choice, const Bytes& body) {
    Bytes out(sealed.code.begin(), sealed.code.end());
    out.push_back(choice);
    append(out, body);
    return out;
  };
  put(root / "read_relay_answer", "record.bin", answer(0x00, record.encode()));
  Bytes timed;
  ostrel::append_big_endian(timed, record.timestamp);
  append(timed, record.packet);
  // The top bit of the choice byte goes with a body of timestamp and packet in place of the
  // encoded record used for 0x00.
  put(root / "read_relay_answer", "to_sign.bin", answer(0x80, timed));
  put(root / "read_relay_answer", "not_found.bin", answer(0x05, text("no such record")));
}

// Code bytes and frames as a peer sends them: a limit byte, then codes and frames.
void put_frames(const std::filesystem::path& root) {
  // Encoding is held to `MAX_FRAME`, and `value()` throws if the frame can't be made.
  const auto frame = [](const ostrel::json::Json& value) { return net::detail::encode_frame(value, net::MAX_FRAME).value(); };
  const std::string id = ostrel::fuzzing::fixed_transfer_id();
  const model::Meta meta{id, "For the trip", 24, 1'700'000'000};
  // The first byte is the limit and the second already a code. The whole input reads: 1, then code
  // 3 with the meta, code 3 with the changed meta, and code 2 with a text body.
  Bytes updates = {1, 3};
  append(updates, frame(model::meta_json(meta)));
  updates.push_back(3);
  append(updates, frame(model::meta_json({id, "Changed", 48, 1'700'000'000})));
  updates.push_back(2);
  append(updates, frame(ostrel::json::Json("a body")));
  put(root / "read_frames", "offer_updates.bin", updates);
  Bytes hello = {0, 0};
  append(hello, frame(net::hello_json({"Sam", std::nullopt, {true, true, true}})));
  hello.push_back(0);
  append(hello, frame(net::reply_json(net::HelloReply::welcome(4, "Alex"))));
  put(root / "read_frames", "hello.bin", hello);
  Bytes probe = {2, 1};
  append(probe, frame(ostrel::json::Json(id)));
  put(root / "read_frames", "probe.bin", probe);
}

// Resume positions: the start, a block's end, the stream's end, one past it, for each transfer.
void put_resumes(const std::filesystem::path& root) {
  const auto& lists = ostrel::fuzzing::receive_lists();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (bool compressed : {false, true}) {
      const std::uint8_t selector = ostrel::fuzzing::receive_selector(i, compressed);
      // The target reads missing position bytes as zeros, so "start" needs the selector alone and
      // resumes at 0. In "block" the 4 is third from the end, 4 << 16 = 262,144, which lies inside
      // the stream of the 300,000-byte file but beyond the end of the small lists' streams. "end"
      // sets bit 7 with no position: zero back from the end. Selectors here reach 11 at most, so
      // bit 7 never collides with the list's index.
      const std::pair<const char*, Bytes> positions[] = {
          {"start", {selector}},
          {"block", {selector, 0, 0, 0, 0, 0, 4, 0, 0}},
          {"end", {static_cast<std::uint8_t>(selector | 0x80)}},
          {"past_end", {static_cast<std::uint8_t>(selector | 0x80), 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      };
      for (const auto& [name, bytes] : positions) {
        put(root / "send_resumed", std::to_string(i) + (compressed ? "-compressed-" : "-plain-") + name + ".bin", bytes);
      }
    }
  }
}


// Streams of a peer: the choice byte (what the rest is and who the peer is), then the bytes.
void put_peer_streams(const std::filesystem::path& root) {
  const auto dir = root / "peer_stream";
  const auto frame = [](const ostrel::json::Json& value) { return net::detail::encode_frame(value, net::MAX_FRAME).value(); };
  // For text that is already serialized: a four-byte big-endian length, then the body. "[]"
  // becomes 00 00 00 02 and the two characters. The cast to 32 bits is what makes the length four
  // bytes wide.
  const auto text_frame = [](std::string_view body) {
    Bytes out;
    ostrel::append_big_endian(out, static_cast<std::uint32_t>(body.size()));
    append(out, text(body));
    return out;
  };
  // The low two bits of the choice byte say what the rest of the input is.
  constexpr std::uint8_t DISPATCH = 0, REPLY = 1, AFTER_RESUME = 2;
  // Bits 2 and 3 are one field holding a number, not separate flags: incoming and outgoing
  // combined would equal friend. Zero there is a stranger, and bit 4 adds the invitation. DISPATCH
  // | FRIEND is 0x0C, and REPLY | OUTGOING is 0x09.
  constexpr std::uint8_t INCOMING = 1 << 2, OUTGOING = 2 << 2, FRIEND = 3 << 2, INVITED = 0x10;
  const std::string ticket = ostrel::fuzzing::fixed_transfer_id();
  const model::Meta meta{ticket, "For the trip", 24, 4'102'444'000};

  const auto hello = [&](std::uint8_t choice, std::optional<std::string> with_ticket) {
    Bytes out = {choice, 1};
    append(out, frame(net::hello_json({"Sam", std::move(with_ticket), {true, true, true}})));
    return out;
  };
  put(dir, "hello_friend.bin", hello(DISPATCH | FRIEND, std::nullopt));
  put(dir, "hello_invited.bin", hello(DISPATCH | INVITED, ticket));
  put(dir, "hello_stranger.bin", hello(DISPATCH, std::nullopt));

  // After the choice comes code 6, then three framed texts: the file list, the meta and an empty
  // array. A code 1 and a changed meta follow, with the same id and offer time.
  Bytes offer = {DISPATCH | FRIEND, 6};
  append(offer, text_frame(files::serialize_manifest({{{"photos", std::nullopt}, {"photos/a.jpg", 1200}}})));
  append(offer, text_frame(model::serialize_meta(meta).value()));
  append(offer, text_frame("[]"));
  offer.push_back(1);
  append(offer, text_frame(model::serialize_meta({ticket, "Changed", 48, meta.offered}).value()));
  put(dir, "reliable_offer.bin", offer);
  // Code 2 is followed by the file list alone, with no meta behind it.
  Bytes direct = {DISPATCH | FRIEND, 2};
  append(direct, text_frame(files::serialize_manifest({{{"notes.txt", 5}}})));
  put(dir, "direct_offer.bin", direct);
  Bytes probe = {DISPATCH | FRIEND, 7};
  append(probe, frame(ostrel::json::Json(ticket)));
  put(dir, "probe.bin", probe);

  // The frame comes straight after the choice byte, with no code between them as `hello` has.
  const auto reply = [&](std::uint8_t choice, const net::HelloReply& answer) {
    Bytes out = {choice};
    append(out, frame(net::reply_json(answer)));
    return out;
  };
  put(dir, "reply_welcome.bin", reply(REPLY | OUTGOING, net::HelloReply::welcome(4, "Sam Renamed")));
  put(dir, "reply_pending.bin", reply(REPLY | OUTGOING, net::HelloReply::pending()));
  put(dir, "reply_denied.bin", reply(REPLY | OUTGOING, net::HelloReply::denied()));
  put(dir, "reply_friend.bin", reply(REPLY | FRIEND, net::HelloReply::welcome(2, "Sam")));

  // Code 1 carries a meta, and the closing 2 stands alone with no frame after it.
  Bytes go_ahead = {AFTER_RESUME | FRIEND, 1};
  append(go_ahead, text_frame(model::serialize_meta(meta).value()));
  go_ahead.push_back(2);
  put(dir, "go_ahead.bin", go_ahead);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_corpus <corpus folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // The TIFF fixtures are given a path to work with; the three share this one in turn, and it is
  // removed after the last of them.
  const auto scratch = std::filesystem::temp_directory_path() / "ostrel-corpus.tif";
  // Odd sizes, so that rows and blocks don't come out even: 23 pixels of three bytes are 69, which
  // a BMP pads to 72, and a JPEG has to fill up its last 8×8 blocks.
  const img::Image rgb = img::pattern(23, 17, 3);
  const img::Image rgba = img::solid(9, 7, {30, 60, 90, 128});
  const img::Image grey = img::pattern(16, 12, 1);

  put(root / "png", "rgb.png", img::png(rgb));
  put(root / "png", "rgba.png", img::png(rgba));
  put(root / "png", "grey.png", img::png(grey, true));
  put(root / "png", "header.png", img::png_header(64, 48));
  put(root / "jpeg", "rgb.jpg", img::jpeg(rgb));
  put(root / "jpeg", "grey.jpg", img::jpeg(grey));
  put(root / "jpeg", "turned.jpg", img::jpeg(rgb, 80, 6));
  put(root / "gif", "rgba.gif", img::gif(rgba));
  put(root / "gif", "grey.gif", img::gif(grey));
  put(root / "webp", "rgb.webp", img::webp(rgb));
  put(root / "webp", "rgba.webp", img::webp(rgba));
  put(root / "tiff", "rgb.tif", img::tiff(rgb, scratch));
  put(root / "tiff", "rgba.tif", img::tiff(rgba, scratch, 8));
  put(root / "tiff", "grey.tif", img::tiff(grey, scratch));
  put(root / "bmp", "rgb.bmp", img::bmp(rgb));
  put(root / "bmp", "rgba.bmp", img::bmp(rgba));
  put(root / "ico", "dib.ico", img::ico(rgba));
  put(root / "ico", "png.ico", img::ico(rgb, true));
  // The preview checker takes text: the base64 of JPEGs, and a raw JPEG for the encoded path.
  put(root / "check_preview", "rgb.txt", ostrel::to_bytes(ostrel::base::base64_encode(img::jpeg(rgb))));
  put(root / "check_preview", "turned.txt", ostrel::to_bytes(ostrel::base::base64_encode(img::jpeg(rgb, 80, 6))));
  put(root / "check_preview", "raw.jpg", img::jpeg(grey));
  std::filesystem::remove(scratch);
  // Each of these calls writes to target folders of its own, so their order is free.
  put_peer_records(root);
  put_streams(root);
  put_signed_records(root);
  put_stored_state(root);
  put_relay_answers(root);
  put_frames(root);
  put_resumes(root);
  put_peer_streams(root);
  return 0;
}
