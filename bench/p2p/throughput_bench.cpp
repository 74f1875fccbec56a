// Throughput of one stream on loopback, against raw UDP measured in the same run.
//
// OneStream, five repetitions, each of three copies in an order that turns with the repetition
// (so that no copy always runs right after the same other one):
// - UDP, plain: one thread sends 1,452-byte datagrams as fast as sendmmsg goes, another reads
//   them with recvmmsg; the rate is what the receiver saw.
// - UDP with offloads, the reference: the same datagram size, but sent with segmentation offload
//   (UDP_SEGMENT, 44 datagrams a send) and read with receive offload (UDP_GRO), as the QUIC
//   layer does.
// - QUIC: 1 GiB over one stream between two processes (the receiver is forked, so each side's
//   peak memory is its own), timed from the first byte written to the receiver's
//   acknowledgement that it read the end.
// Counters: MiB_per_s (QUIC), udp_gso_MiB_per_s and udp_MiB_per_s, vs_udp_gso and vs_udp (QUIC
// over each blaster of the same repetition), sender_peak_MiB and receiver_peak_MiB (peak resident
// memory of each process), each side's CPU use during the copy in percent of one core, and
// cpu_s_per_GiB of both sides together. Read the medians beside min and max. Goal (read, not
// asserted): vs_udp_gso >= 0.5.
//
// `bench_p2p --quic-once` runs one QUIC copy and prints its rate in MiB/s alone: bench_transfer's
// one-stream figure (each side's CPU seconds go to standard error).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"
#include "spread.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DATAGRAM = 1452;
constexpr std::uint64_t TOTAL = 1ull << 30;
const std::string ALPN = "bench/1";

double mib_per_s(std::uint64_t bytes, double seconds) { return bytes / seconds / (1 << 20); }

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

constexpr int BATCH = 64;
constexpr std::size_t GSO_SEGMENTS = 44;  // 44 x 1,452 bytes: the most under UDP's 64 KiB
constexpr std::size_t RECEIVE_BUFFER = 65536;

// Raw UDP on loopback, with or without the offloads: the rate the receiver saw, in MiB/s.
double udp_blaster(bool offload) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0);
  int tx = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 << 20;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (offload) {
    int on = 1;
    setsockopt(rx, IPPROTO_UDP, UDP_GRO, &on, sizeof(on));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  timeval timeout{0, 200'000};
  setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

  std::atomic<bool> done{false};
  std::uint64_t received = 0;
  Clock::time_point first{}, last{};
  std::thread receiver([&] {
    std::vector<std::uint8_t> buffers(BATCH * RECEIVE_BUFFER);
    mmsghdr msgs[BATCH];
    iovec iovs[BATCH];
    while (true) {
      for (int i = 0; i < BATCH; ++i) {
        iovs[i] = {buffers.data() + i * RECEIVE_BUFFER, RECEIVE_BUFFER};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(rx, msgs, BATCH, 0, nullptr);
      if (n <= 0) {
        if (done) break;
        continue;
      }
      if (received == 0) first = Clock::now();
      for (int i = 0; i < n; ++i) received += msgs[i].msg_len;
      last = Clock::now();
    }
  });
  {
    // Plain: one datagram a message. With offload: GSO_SEGMENTS datagrams a message, cut by the
    // kernel (or, on loopback, passed whole to the receiver's GRO).
    const std::size_t per_message = offload ? GSO_SEGMENTS * DATAGRAM : DATAGRAM;
    const int messages = offload ? 8 : BATCH;
    std::vector<std::uint8_t> payload(per_message, 0x5a);
    mmsghdr msgs[BATCH];
    iovec iov{payload.data(), payload.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    for (auto& m : msgs) {
      m = {};
      m.msg_hdr.msg_iov = &iov;
      m.msg_hdr.msg_iovlen = 1;
      if (offload) {
        m.msg_hdr.msg_control = control;
        m.msg_hdr.msg_controllen = sizeof(control);
      }
    }
    if (offload) {
      cmsghdr* cm = CMSG_FIRSTHDR(&msgs[0].msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(DATAGRAM);
      std::memcpy(CMSG_DATA(cm), &segment, sizeof(segment));
    }
    for (std::uint64_t sent = 0; sent < TOTAL;) {
      int n = sendmmsg(tx, msgs, messages, 0);
      if (n > 0) sent += static_cast<std::uint64_t>(n) * per_message;
    }
    done = true;
  }
  receiver.join();
  close(rx);
  close(tx);
  const double seconds = std::chrono::duration<double>(last - first).count();
  return seconds > 0 ? mib_per_s(received, seconds) : 0;
}

// The receiving side, in a forked process: accepts one stream, reads it to the end, answers one
// byte, then reports its peak memory through `report`.
[[noreturn]] void run_receiver(int report) {
  asio::io_context io;
  double report_values[2] = {0, 0};  // peak MiB, CPU seconds of the copy
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto pair = crypto::generate_key_pair();
    std::vector<std::string> alpns{ALPN};
    auto endpoint = co_await p2p::Endpoint::bind(pair.secret, alpns);
    if (!endpoint) co_return;
    auto id = endpoint->id().bytes();
    std::uint16_t port = endpoint->port();
    (void)!write(report, id.data(), id.size());
    (void)!write(report, &port, sizeof(port));
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    auto conn = co_await incoming->accept();
    if (!conn) co_return;
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;
    ostrel::Bytes buffer(1 << 20);
    double cpu_before = cpu_seconds();
    for (;;) {
      auto n = co_await stream->recv.read(buffer);
      if (!n || *n == 0) break;
    }
    report_values[1] = cpu_seconds() - cpu_before;
    (void)co_await stream->send.write_u8(1);
    (void)stream->send.finish();
    co_await conn->closed();
    report_values[0] = peak_mib();
    co_await endpoint->close();
  }, [&](std::exception_ptr) { io.stop(); });
  io.run();
  (void)!write(report, report_values, sizeof(report_values));
  _exit(0);
}

struct QuicRun {
  bool good = false;
  double seconds = 0;
  double sender_cpu = 0, receiver_cpu = 0;  // CPU seconds of each side during the copy
  double sender_peak = 0, receiver_peak = 0;
  std::string error;
};

QuicRun quic_one_stream() {
  QuicRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.error = "pipe";
    return run;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    run_receiver(fds[1]);
  }
  close(fds[1]);
  std::array<std::uint8_t, 32> id{};
  std::uint16_t port = 0;
  if (read(fds[0], id.data(), id.size()) != 32 || read(fds[0], &port, sizeof(port)) != sizeof(port)) {
    run.error = "receiver did not start";
    return run;
  }

  asio::io_context io;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto pair = crypto::generate_key_pair();
    std::vector<std::string> alpns{ALPN};
    auto endpoint = co_await p2p::Endpoint::bind(pair.secret, alpns);
    if (!endpoint) co_return;
    asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
    auto conn = co_await endpoint->connect(p2p::EndpointId(id), to, ALPN);
    if (!conn) co_return;
    auto stream = co_await conn->open_bi();
    if (!stream) co_return;
    // Lent, not copied, as the transfer road lends what it read from disk: the stream keeps a
    // reference to the block until the peer acknowledged its bytes.
    auto block = std::make_shared<const ostrel::Bytes>(1 << 20, 0x5a);
    auto started = Clock::now();
    double cpu_before = cpu_seconds();
    for (std::uint64_t sent = 0; sent < TOTAL; sent += block->size()) {
      if (!co_await stream->send.write_shared(*block, block)) co_return;
    }
    (void)stream->send.finish();
    auto ack = co_await stream->recv.read_u8();
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.sender_cpu = cpu_seconds() - cpu_before;
    run.good = ack.has_value();
    conn->close(0, "done");
    co_await endpoint->close();
  }, [&](std::exception_ptr) { io.stop(); });
  io.run();

  double receiver[2] = {0, 0};
  (void)!read(fds[0], receiver, sizeof(receiver));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  run.sender_peak = peak_mib();
  run.receiver_peak = receiver[0];
  run.receiver_cpu = receiver[1];
  if (!run.good) run.error = "transfer failed";
  return run;
}

// One repetition: the three copies, in an order that turns with the repetition.
void OneStream(benchmark::State& state) {
  static int repetition = 0;
  for (auto _ : state) {
    double plain = 0, gso = 0;
    QuicRun quic;
    for (int step = 0; step < 3; ++step) {
      switch ((step + repetition) % 3) {
        case 0: plain = udp_blaster(false); break;
        case 1: gso = udp_blaster(true); break;
        default: quic = quic_one_stream(); break;
      }
    }
    ++repetition;
    if (!quic.good) {
      state.SkipWithError(quic.error.c_str());
      return;
    }
    state.SetIterationTime(quic.seconds);
    const double rate = mib_per_s(TOTAL, quic.seconds);
    state.counters["MiB_per_s"] = rate;
    state.counters["udp_MiB_per_s"] = plain;
    state.counters["udp_gso_MiB_per_s"] = gso;
    if (plain > 0) state.counters["vs_udp"] = rate / plain;
    if (gso > 0) state.counters["vs_udp_gso"] = rate / gso;
    state.counters["sender_peak_MiB"] = quic.sender_peak;
    state.counters["receiver_peak_MiB"] = quic.receiver_peak;
    // Share of one core each side used while copying: which side limits the rate.
    state.counters["receiver_cpu_pct"] = 100.0 * quic.receiver_cpu / quic.seconds;
    state.counters["sender_cpu_pct"] = 100.0 * quic.sender_cpu / quic.seconds;
    state.counters["cpu_s_per_GiB"] = (quic.sender_cpu + quic.receiver_cpu) / (static_cast<double>(TOTAL) / (1 << 30));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--quic-once") {
    const QuicRun run = quic_one_stream();
    if (!run.good) {
      std::fprintf(stderr, "%s\n", run.error.c_str());
      return 1;
    }
    std::printf("%.3f\n", mib_per_s(TOTAL, run.seconds));
    std::fprintf(stderr, "cpu seconds: sender %.3f receiver %.3f\n", run.sender_cpu, run.receiver_cpu);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ostrel::bench::with_spread(
      benchmark::RegisterBenchmark("OneStream", OneStream)
          ->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
