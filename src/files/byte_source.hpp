#pragma once
// The byte stream a receive reads: a network stream, or an in-memory pipe (a replay of saved
// bytes followed by live ones, or a test's fixed bytes).

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "runtime/pipe.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::files {

// One reader at a time; `into` must stay valid until the read completes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `into` completely, or fails (kind Closed when the stream ends first).
  virtual runtime::Task<Status> read_exact(std::span<std::uint8_t> into) = 0;
  // Reads the next into.size() bytes into `into`, or, from a source that holds them in buffers
  // of its own, appends them to `pieces` without copying them (`into` is then left as it is).
  // Fails as read_exact does.
  virtual runtime::Task<Status> read_pieces(std::span<std::uint8_t> into, BytePieces& pieces);
};

// A ByteSource over the reading end of a runtime byte pipe, which it borrows.
class PipeSource final : public ByteSource {
 public:
  explicit PipeSource(runtime::PipeReader& reader) : reader_(reader) {}
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override;

 private:
  runtime::PipeReader& reader_;
};

}  // namespace ostrel::files
