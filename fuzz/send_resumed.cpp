// libFuzzer target: the resume position a receiver names, as the sender takes it. The input's
// first byte picks the transfer as for receive_stream (receive_cases.hpp), with bit 7 set to
// count the position back from the stream's end; the next eight bytes (big-endian, missing bytes
// as zeros) are the position. The files are written once to a folder of the target's own. A
// stream resumed at a position within the whole stream must be exactly the rest of it; beyond
// its end the sender must refuse with its message.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <utility>

#include "files/progress.hpp"
#include "files/send_list.hpp"
#include "fixtures.hpp"
#include "net/reliable/data_stream.hpp"
#include "receive_cases.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace files = ostrel::files;
namespace reliable = ostrel::net::reliable;
namespace fs = std::filesystem;
using ostrel::Bytes;
using ostrel::ByteView;
using ostrel::Status;

namespace {

class Collect final : public reliable::DataSink {
 public:
  ostrel::runtime::Task<Status> write_all(ByteView data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return Status{};
  }
  Bytes bytes;
};

class NoProgress final : public files::ProgressSink {
 public:
  void store_progress(std::uint64_t) override {}
};

ostrel::runtime::Runtime& runtime() {
  static auto* rt = new ostrel::runtime::Runtime(1, 4);
  return *rt;
}

// The stream of `prepared` from `resume` on, or the sender's refusal.
ostrel::Result<Bytes> stream_from(const files::Prepared& prepared, bool compressed, std::uint64_t resume) {
  Collect sink;
  NoProgress sink_of_progress;
  files::ProgressReporter progress(sink_of_progress, ostrel::runtime::real_clock());
  Status sent = runtime().block_on(reliable::send_data_stream(sink, prepared, compressed, resume, progress));
  if (!sent) return std::unexpected(sent.error());
  return std::move(sink.bytes);
}

// Each list's files, written under a folder of this process, as the sender prepares them.
const files::Prepared& prepared_list(std::size_t index) {
  static std::map<std::size_t, files::Prepared> made;
  auto found = made.find(index);
  if (found != made.end()) return found->second;
  const fs::path root = ostrel::fuzzing::scratch_folder() / std::to_string(index);
  const files::Manifest& manifest = ostrel::fuzzing::receive_lists()[index];
  files::Prepared prepared{manifest, {}};
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const files::Entry& entry = manifest.entries[i];
    const fs::path path = root / entry.path;
    if (entry.is_folder()) {
      fs::create_directories(path);
      continue;
    }
    fs::create_directories(path.parent_path());
    const Bytes content = ostrel::fuzzing::content_of(i, *entry.bytes);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) std::abort();
    prepared.sources.push_back({fs::canonical(path), files::modified_time(st)});
  }
  return made.emplace(index, std::move(prepared)).first->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t index = (data[0] >> 1 & 0x3F) % ostrel::fuzzing::receive_lists().size();
  const bool compressed = ostrel::fuzzing::receive_compressed(data[0]);
  const bool from_end = (data[0] & 0x80) != 0;
  std::uint64_t position = 0;
  for (std::size_t i = 1; i <= 8; ++i) position = position << 8 | (i < size ? data[i] : 0);

  static std::map<std::pair<std::size_t, bool>, Bytes> whole_streams;
  auto whole = whole_streams.find({index, compressed});
  if (whole == whole_streams.end()) {
    auto made = stream_from(prepared_list(index), compressed, 0);
    if (!made) std::abort();
    whole = whole_streams.emplace(std::pair{index, compressed}, std::move(*made)).first;
  }
  const Bytes& full = whole->second;
  if (from_end) position = position <= full.size() ? full.size() - position : ~position;

  auto resumed = stream_from(prepared_list(index), compressed, position);
  if (position > full.size()) {
    if (resumed || resumed.error().message != reliable::INVALID_RESUME) std::abort();
    return 0;
  }
  if (!resumed || *resumed != Bytes(full.begin() + static_cast<std::ptrdiff_t>(position), full.end())) std::abort();
  return 0;
}
