#pragma once
// The byte stream a receive reads: a network stream, or an in-memory pipe (a replay of saved
// bytes followed by live ones, or a test's fixed bytes).

#include <cstdint>
#include <span>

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
