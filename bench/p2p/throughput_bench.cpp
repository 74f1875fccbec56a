// Throughput of one stream on loopback, against raw UDP measured in the same run.
//
// UdpBlaster: one thread sends 1,452-byte datagrams as fast as sendmmsg goes, another counts
// what arrives; the rate is what the receiver saw. QuicOneStream: 1 GiB over one stream between
// two processes (the receiver is forked, so each side's peak memory is its own), timed from the
// first byte written to the receiver's acknowledgement that it read the end. Five repetitions
// each; read the medians. Counters: MiB_per_s, vs_udp (QUIC median over UDP median),
// sender_peak_MiB and receiver_peak_MiB (peak resident memory of each process), and each side's
// CPU use during the copy.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "p2p/endpoint.hpp"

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

std::vector<double> udp_rates;

// Raw UDP on loopback: the reference.
void UdpBlaster(benchmark::State& state) {
  for (auto _ : state) {
    int rx = socket(AF_INET, SOCK_DGRAM, 0);
    int tx = socket(AF_INET, SOCK_DGRAM, 0);
    int size = 8 << 20;
    setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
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
      constexpr int BATCH = 64;
      std::vector<std::uint8_t> buffers(BATCH * 2048);
      mmsghdr msgs[BATCH];
      iovec iovs[BATCH];
      while (true) {
        for (int i = 0; i < BATCH; ++i) {
          iovs[i] = {buffers.data() + i * 2048, 2048};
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
      constexpr int BATCH = 64;
      std::vector<std::uint8_t> payload(DATAGRAM, 0x5a);
      mmsghdr msgs[BATCH];
      iovec iov{payload.data(), payload.size()};
      for (auto& m : msgs) {
        m = {};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
      }
      for (std::uint64_t sent = 0; sent < TOTAL;) {
        int n = sendmmsg(tx, msgs, BATCH, 0);
        if (n > 0) sent += static_cast<std::uint64_t>(n) * DATAGRAM;
      }
      done = true;
    }
    receiver.join();
    close(rx);
    close(tx);
    double seconds = std::chrono::duration<double>(last - first).count();
    state.SetIterationTime(seconds);
    double rate = mib_per_s(received, seconds);
    udp_rates.push_back(rate);
    state.counters["MiB_per_s"] = rate;
    state.counters["delivered_pct"] = 100.0 * received / TOTAL;
  }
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

void QuicOneStream(benchmark::State& state) {
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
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
      state.SkipWithError("receiver did not start");
      return;
    }

    double seconds = 0, sender_cpu = 0;
    bool good = false;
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
      ostrel::Bytes block(1 << 20, 0x5a);
      auto started = Clock::now();
      double cpu_before = cpu_seconds();
      for (std::uint64_t sent = 0; sent < TOTAL; sent += block.size()) {
        if (!co_await stream->send.write_all(block)) co_return;
      }
      (void)stream->send.finish();
      auto ack = co_await stream->recv.read_u8();
      seconds = std::chrono::duration<double>(Clock::now() - started).count();
      sender_cpu = cpu_seconds() - cpu_before;
      good = ack.has_value();
      conn->close(0, "done");
      co_await endpoint->close();
    }, [&](std::exception_ptr) { io.stop(); });
    io.run();

    double receiver[2] = {0, 0};
    (void)!read(fds[0], receiver, sizeof(receiver));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    if (!good) {
      state.SkipWithError("transfer failed");
      return;
    }
    state.SetIterationTime(seconds);
    double rate = mib_per_s(TOTAL, seconds);
    state.counters["MiB_per_s"] = rate;
    if (!udp_rates.empty()) {
      auto sorted = udp_rates;
      std::sort(sorted.begin(), sorted.end());
      state.counters["vs_udp"] = rate / sorted[sorted.size() / 2];
    }
    state.counters["sender_peak_MiB"] = peak_mib();
    state.counters["receiver_peak_MiB"] = receiver[0];
    // Share of one core each side used while copying: which side limits the rate.
    state.counters["receiver_cpu_pct"] = 100.0 * receiver[1] / seconds;
    state.counters["sender_cpu_pct"] = 100.0 * sender_cpu / seconds;
  }
}

BENCHMARK(UdpBlaster)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(QuicOneStream)->UseManualTime()->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
