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
  // Whether read_pieces hands on buffers of the source's own instead of reading into a new one.
  virtual bool hands_pieces() const { return false; }
  // Appends the next `n` bytes to `pieces` as owned buffers, or fails as read_exact does. This
  // one reads them into one new buffer; a source over buffers of its own hands those on, mostly
  // without a copy.
  virtual runtime::Task<Status> read_pieces(std::size_t n, BytePieces& pieces);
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
