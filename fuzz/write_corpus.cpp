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
#include <string>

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
#include "gallery/fixtures.hpp"
#include "invite/emoji.hpp"
#include "model/invites.hpp"
#include "model/meta.hpp"
#include "net/hello.hpp"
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

void put(const std::filesystem::path& dir, const std::string& name, const ostrel::Bytes& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text(std::string_view value) { return ostrel::to_bytes(value); }

Bytes json(const ostrel::json::Json& value) { return text(ostrel::json::dump_compact(value).value()); }

// Collects an archive in memory.
class ArchiveBytes final : public files::zip::ByteSink {
 public:
  ostrel::Status write(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Bytes bytes;
};

// A folder, a stored file and a compressed one; `large` gives the files zip64 sizes.
Bytes archive(bool large) {
  ArchiveBytes sink;
  files::zip::ZipWriter writer(sink);
  (void)writer.add_folder("photos/");
  (void)writer.start_file("photos/a.txt", files::zip::Method::Stored, large);
  (void)writer.write(text("plain bytes\n"));
  (void)writer.start_file("photos/b.txt", files::zip::Method::Deflated, large);
  for (int i = 0; i < 40; ++i) (void)writer.write(text("the quick brown fox jumps over the lazy dog\n"));
  (void)writer.finish();
  return sink.bytes;
}

// The content of a list's `index`-th entry: text for even entries, bytes DEFLATE can't shrink for
// odd ones, so that a compressed stream has blocks of both forms.
Bytes content_of(std::size_t index, std::uint64_t size) {
  Bytes out(static_cast<std::size_t>(size));
  constexpr std::string_view line = "the quick brown fox jumps over the lazy dog\n";
  std::uint64_t x = index * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>(index % 2 == 0 ? line[i % line.size()] : x >> 24);
  }
  return out;
}

// The per-entry stream of `manifest`: each file's blocks, compressed where that shrinks them, and
// its hash.
Bytes entry_stream(const files::Manifest& manifest, bool compressed) {
  Bytes out;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    if (manifest.entries[i].is_file()) append_file(out, content_of(i, *manifest.entries[i].bytes), compressed);
  }
  return out;
}

// The folder-mode stream of `manifest`, packed by the sender's own packer from files written
// under `scratch`: the chunks with their progress, the end, the archive's hash and the file hashes.
Bytes folder_stream(const files::Manifest& manifest, const std::filesystem::path& scratch) {
  files::Prepared prepared{manifest, {}};
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const files::Entry& entry = manifest.entries[i];
    const std::filesystem::path path = scratch / entry.path;
    if (entry.is_folder()) {
      std::filesystem::create_directories(path);
      continue;
    }
    put(path.parent_path(), path.filename().string(), content_of(i, *entry.bytes));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    prepared.sources.push_back({std::filesystem::canonical(path), files::modified_time(st)});
  }
  auto stream = ostrel::testing::folder_stream(prepared);
  if (!stream) std::abort();
  std::filesystem::remove_all(scratch);
  return std::move(*stream);
}

// A valid stream for every list of the receive_stream target, plain and compressed.
void put_streams(const std::filesystem::path& root) {
  const auto scratch = std::filesystem::temp_directory_path() / "ostrel-corpus-folder";
  const auto& lists = ostrel::fuzzing::receive_lists();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    for (bool compressed : {false, true}) {
      Bytes input = {ostrel::fuzzing::receive_selector(i, compressed)};
      append(input, ostrel::fuzzing::folder_mode(lists[i], compressed) ? folder_stream(lists[i], scratch) : entry_stream(lists[i], compressed));
      put(root / "receive_stream", std::to_string(i) + (compressed ? "-compressed.bin" : "-plain.bin"), input);
    }
  }
}

void put_peer_records(const std::filesystem::path& root) {
  put(root / "read_zip", "small.zip", archive(false));
  put(root / "read_zip", "zip64.zip", archive(true));

  const files::Manifest list{{{"photos", std::nullopt}, {"photos/a.jpg", 1200}, {"notes.txt", 0}}};
  put(root / "parse_manifest", "object.json", text(files::serialize_manifest(list)));
  put(root / "parse_manifest", "array.json", text(R"([[["photos",null],["photos/a.jpg",1200]]])"));
  const files::Prepared prepared{
      list, {{"/home/someone/a.jpg", files::FileTime(std::chrono::seconds(1'700'000'000))}, {"/tmp/notes.txt", {}}}};
  put(root / "parse_manifest", "prepared.json", text(files::serialize_prepared(prepared).value()));

  Bytes id_bytes(16);
  for (std::size_t i = 0; i < id_bytes.size(); ++i) id_bytes[i] = static_cast<std::uint8_t>(i * 37);
  const model::Meta meta{ostrel::base::base64url_encode(id_bytes), "For the trip", 24, 1'700'000'000};
  put(root / "parse_meta", "meta.json", text(model::serialize_meta(meta).value()));
  put(root / "parse_meta", "unsent.json", text(model::serialize_meta({meta.id, "", 0, std::nullopt}).value()));

  put(root / "read_frame", "hello.json", json(net::hello_json({"Sam", "c2VjcmV0LXRpY2tldA", true, true, true})));
  put(root / "read_frame", "hello_array.json", text(R"(["Sam",null,true])"));
  put(root / "read_frame", "welcome.json", json(net::reply_json(net::HelloReply::welcome(4, "Alex"))));
  put(root / "read_frame", "pending.json", json(net::reply_json(net::HelloReply::pending())));
  put(root / "read_frame", "probe.json", json(ostrel::json::Json(meta.id)));
  put(root / "read_frame", "previews.json", text(R"([[1,"/9j/4AAQSkZJRg=="],[3,"iVBORw0KGgo="]])"));

  // The plain length in three bytes, as the target reads it, then the body.
  Bytes plain = text("the quick brown fox jumps over the lazy dog\n");
  for (int i = 0; i < 6; ++i) plain.insert(plain.end(), plain.begin(), plain.end());
  Bytes block = {static_cast<std::uint8_t>((plain.size() - 1) >> 16), static_cast<std::uint8_t>((plain.size() - 1) >> 8),
                 static_cast<std::uint8_t>(plain.size() - 1)};
  const Bytes body = files::compress_block(plain).value();
  block.insert(block.end(), body.begin(), body.end());
  put(root / "inflate_block", "text.bin", block);

  Bytes seed(32);
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i + 1);
  model::InviteToken token;
  std::copy_n(ostrel::crypto::key_pair_from_seed(seed).value().public_key.begin(), token.inviter.bytes.size(),
              token.inviter.bytes.begin());
  std::copy_n(id_bytes.begin(), token.secret.size(), token.secret.begin());
  token.name = "Sam";
  put(root / "read_invite", "link.txt",
      text(std::string(model::INVITE_PREFIX) + ostrel::base::base64url_encode(token.encode())));
  put(root / "read_invite", "token.bin", token.encode());
  put(root / "read_invite", "id.txt", text(token.inviter.to_text()));
  ostrel::invite::EmojiCode code{};
  std::copy_n(id_bytes.begin(), code.size(), code.begin());
  put(root / "read_invite", "emoji.txt", text(ostrel::invite::emoji_encode(code)));

  namespace agent = ostrel::agent;
  const auto friend_id = model::endpoint_id_from_bytes(ostrel::crypto::key_pair_from_seed(seed).value().public_key);
  put(root / "read_agent", "friends.json", json(agent::write_command(agent::FriendsCommand{})));
  put(root / "read_agent", "status.json", json(agent::write_command(agent::StatusCommand{meta.id})));
  put(root / "read_agent", "send.json",
      json(agent::write_command(agent::SendCommand{agent::TargetId{friend_id.value()}, "job-1", {"/tmp/a b", "/tmp/é"}})));
  put(root / "read_agent", "send_by_name.json", text(R"({"Send":{"paths":["/x"],"to":{"Name":"Sam"}}})"));
  put(root / "read_agent", "session.json",
      text(agent::write_session({meta.id, agent::SessionSecret(std::span<const std::uint8_t, 32>(seed.data(), 32))}).value()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_corpus <corpus folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const auto scratch = std::filesystem::temp_directory_path() / "ostrel-corpus.tif";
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
  put_peer_records(root);
  put_streams(root);
  return 0;
}
