#pragma once
// Internal: UDP sending and receiving in batches on a non-blocking socket, with segmentation
// offload (UDP_SEGMENT) and receive offload (UDP_GRO) where the kernel has them.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace ostrel::p2p::detail {

enum class SendResult { Sent, WouldBlock, Failed };

class UdpIo {
 public:
  explicit UdpIo(int fd, bool offload);
  ~UdpIo();

  // Sends `data` to `to`: one datagram, or (segment > 0) back-to-back datagrams of `segment`
  // bytes each (the last may be shorter). Falls back to single datagrams where offload fails.
  // `sent` gives how many bytes went out before a WouldBlock.
  SendResult send(const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t size,
                  std::size_t segment, std::size_t& sent);

  // One datagram received by receive_batch.
  struct Datagram {
    const std::uint8_t* data;
    std::size_t size;
    const sockaddr* from;
    socklen_t from_len;
  };
  // Reads what is queued (without waiting) and calls `on_datagram` for each datagram, splitting
  // coalesced receives. Gives false when nothing was queued.
  template <class F>
  bool receive_batch(F&& on_datagram);

  bool offload() const { return offload_; }

 private:
  static constexpr std::size_t BATCH = 16;
  static constexpr std::size_t BUFFER = 65536;
  int receive_raw();  // fills the batch; number of messages or -1

  int fd_;
  bool offload_;
  bool gro_ = false;
  std::unique_ptr<std::uint8_t[]> buffers_;
  struct Slot;
  std::unique_ptr<Slot[]> slots_;
  std::size_t segment_of(std::size_t i) const;
  const std::uint8_t* buffer(std::size_t i) const { return buffers_.get() + i * BUFFER; }
  std::size_t length(std::size_t i) const;
  const sockaddr* from(std::size_t i) const;
  socklen_t from_len(std::size_t i) const;
};

template <class F>
bool UdpIo::receive_batch(F&& on_datagram) {
  int count = receive_raw();
  if (count <= 0) return false;
  for (int i = 0; i < count; ++i) {
    std::size_t size = length(i);
    std::size_t segment = segment_of(i);
    if (segment == 0 || segment > size) segment = size;
    for (std::size_t offset = 0; offset < size; offset += segment) {
      std::size_t n = std::min(segment, size - offset);
      on_datagram(Datagram{buffer(i) + offset, n, from(i), from_len(i)});
    }
  }
  return true;
}

}  // namespace ostrel::p2p::detail
