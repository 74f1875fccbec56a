/*
 * Moves UDP datagrams through one socket, with a sendmsg loop for sending and recvmmsg for
 * receiving up to BATCH messages at once. Where the kernel can, one call carries many equal-sized
 * datagrams: send attaches the segment size, and segment_of reads it back so that receive_batch
 * can split a merged message. Received data and addresses stay in buffers_ and slots_ and are
 * overwritten by the next receive_raw.
 */
#include "p2p/detail/udp.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace ostrel::p2p::detail {

// What one message of a batch needs: header points at the other members, and control has room for
// the one int that UDP_GRO reports.
struct UdpIo::Slot {
  mmsghdr header{};
  iovec iov{};
  sockaddr_storage from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))]{};
};

UdpIo::UdpIo(int fd, bool offload)
    : fd_(fd), offload_(offload), buffers_(new std::uint8_t[BATCH * BUFFER]), slots_(new Slot[BATCH]) {
  if (offload_) {
    int on = 1;
    // If the kernel refuses the option, gro_ stays false and each message counts as one datagram.
    gro_ = setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  }
}

UdpIo::~UdpIo() = default;

SendResult UdpIo::send(const sockaddr* to, socklen_t to_len, const std::uint8_t* data, std::size_t size,
                       std::size_t segment, std::size_t& sent) {
  sent = 0;
  if (segment == 0 || segment >= size) segment = size;
  while (sent < size) {
    // For 3000 bytes with a segment of 1200, offload passes all 3000 to one call; without it the
    // loop sends 1200, 1200 and 600.
    std::size_t chunk = offload_ ? size - sent : std::min(segment, size - sent);
    iovec iov{const_cast<std::uint8_t*>(data + sent), chunk};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr*>(to);
    msg.msg_namelen = to_len;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    if (chunk > segment) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      auto value = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(cm), &value, sizeof(value));
    }
    ssize_t n;
    do {
      n = sendmsg(fd_, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // sent covers the bytes dealt with so far, so the caller can go on from data + sent.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return SendResult::WouldBlock;
      // sent is unchanged, so the same bytes are tried again. With offload_ off, chunk no longer
      // exceeds segment, and this branch can't be taken a second time.
      if (chunk > segment && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        offload_ = false;  // no offload on this path or kernel: single datagrams from now on
        continue;
      }
      // A datagram that cannot go (no route, message too long) is lost, as on the wire.
      sent += chunk;
      continue;
    }
    sent += chunk;
  }
  return SendResult::Sent;
}

int UdpIo::receive_raw() {
  // recvmmsg wants its headers side by side, while those in slots_ lie between other members, so
  // they are copied out and back.
  mmsghdr headers[BATCH];
  for (std::size_t i = 0; i < BATCH; ++i) {
    Slot& slot = slots_[i];
    slot.iov = {buffers_.get() + i * BUFFER, BUFFER};
    // The kernel overwrites the address and control lengths with what it used, so they are set to
    // full size before every call.
    slot.header = {};
    slot.header.msg_hdr.msg_name = &slot.from;
    slot.header.msg_hdr.msg_namelen = sizeof(slot.from);
    slot.header.msg_hdr.msg_iov = &slot.iov;
    slot.header.msg_hdr.msg_iovlen = 1;
    slot.header.msg_hdr.msg_control = slot.control;
    slot.header.msg_hdr.msg_controllen = sizeof(slot.control);
    headers[i] = slot.header;
  }
  int n;
  do {
    n = recvmmsg(fd_, headers, BATCH, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  for (int i = 0; i < n; ++i) slots_[i].header = headers[i];
  return n;
}

std::size_t UdpIo::length(std::size_t i) const { return slots_[i].header.msg_len; }
const sockaddr* UdpIo::from(std::size_t i) const { return reinterpret_cast<const sockaddr*>(&slots_[i].from); }
socklen_t UdpIo::from_len(std::size_t i) const { return slots_[i].header.msg_hdr.msg_namelen; }

// Gives the size of the datagrams merged into message i, or 0 when it holds just one. A 3000-byte
// message with the value 1200 is split into 1200, 1200 and 600.
std::size_t UdpIo::segment_of(std::size_t i) const {
  if (!gro_) return 0;
  auto& msg = const_cast<msghdr&>(slots_[i].header.msg_hdr);
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int value = 0;
      std::memcpy(&value, CMSG_DATA(cm), sizeof(value));
      return static_cast<std::size_t>(value);
    }
  }
  return 0;
}

}  // namespace ostrel::p2p::detail
