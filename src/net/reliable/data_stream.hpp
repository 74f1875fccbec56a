#pragma once
// The data a sender writes on a transfer stream once the receiver lets it begin: per-entry mode
// (each file as blocks, then its BLAKE3 hash) or, for a compressed transfer holding a folder,
// archive mode (the packed folder in length- and progress-prefixed chunks, an end marker, the
// archive's hash and one hash per file). The whole stream is produced again on every attempt and
// its first `resume` bytes are dropped, so a resumed stream continues the earlier one exactly.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "files/manifest.hpp"
#include "files/progress.hpp"
#include "runtime/task.hpp"

namespace ostrel::net::reliable {

inline constexpr std::string_view INVALID_RESUME = "Invalid resume position.";
inline constexpr std::string_view FILE_CHANGED = "The file changed during transfer. Send it again.";
inline constexpr std::string_view SOURCE_CHANGED = "The source file changed during transfer.";
inline constexpr std::size_t ARCHIVE_QUEUE = 4;

// Where the stream goes: the send half of a peer stream, a pipe in tests.
class DataSink {
 public:
  virtual ~DataSink() = default;
  virtual runtime::Task<Status> write_all(ByteView data) = 0;
  // The same for bytes that `owner` keeps alive and unchanged: a sink that can queue them
  // without a copy does so.
  virtual runtime::Task<Status> write_shared(ByteView data, std::shared_ptr<const void> owner) {
    (void)owner;
    co_return co_await write_all(data);
  }
};

template <class Send>
class SinkOf final : public DataSink {
 public:
  explicit SinkOf(Send& send) : send_(send) {}
  runtime::Task<Status> write_all(ByteView data) override { co_return co_await send_.write_all(data); }
  runtime::Task<Status> write_shared(ByteView data, std::shared_ptr<const void> owner) override {
    co_return co_await send_.write_shared(data, std::move(owner));
  }

 private:
  Send& send_;
};

// Archive mode when compressed and the list holds a folder.
bool archive_mode(const files::Manifest& manifest, bool compressed);

// Writes the data of `prepared` from byte `resume` on. `progress` gets the plain file bytes done
// (per-entry) or the packer's progress (archive). Fails with INVALID_RESUME when the stream is
// shorter than `resume`.
runtime::Task<Status> send_data_stream(DataSink& sink, const files::Prepared& prepared, bool compressed,
                                       std::uint64_t resume, files::ProgressReporter& progress);

}  // namespace ostrel::net::reliable
