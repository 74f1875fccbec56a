// The agent's round trip: a script's Friends request with 100 friends, from connect to the
// acknowledgement, against a bare Unix-socket server that answers the same request bytes with the
// same reply bytes on one thread. Goals: at most 3x the bare server, and under 1 ms a round trip.
// Counters: us (one round trip), reference_ratio (against the bare server), target_ratio (against
// 1 ms; below 1 is within it).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "agent/service.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// The benchmark starts the agent in a sandbox, waits for its session file, and makes one untimed
// exchange whose reply BareServer then repeats, so the agent has to run first. Both servers are
// driven by the same round_trip client, one connection per exchange and one exchange at a time.
// Each figure is a mean: the elapsed time of a whole batch divided by its number of exchanges.
constexpr int ROUND_TRIPS = 1000;
constexpr double TARGET_US = 1000.0;

// The name is copied as raw bytes and must fit in sun_path. The caller owns the returned
// descriptor and closes it; -1 means that there is nothing to close.
int connect_to(const std::string& name) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // The length covers the name's bytes and no terminator or padding. In an abstract name every
  // byte counted here is part of the name, so passing the full structure size would address a
  // different socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address),
                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_exact(int fd, char* out, std::size_t n) {
  // A stream may deliver fewer bytes than asked for, so the loop goes on until n is used up. With
  // n at 0 it succeeds without reading.
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    // Zero means that the peer has closed and a negative value is an error; what was read so far
    // stays in `out`.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One exchange as the command-line client makes it; gives the reply frame.
std::string round_trip(const std::string& name, const std::string& request) {
  const int fd = connect_to(name);
  if (fd < 0) return {};
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply(4, '\0');
  if (read_exact(fd, reply.data(), 4)) {
    // The length is big-endian: 00 00 01 2C gives 300, and the reply grows to 304 bytes with its
    // prefix kept. Each char passes through uint8_t first, because a signed char of 0x80 or more
    // would otherwise spread its sign into the higher bytes.
    const auto n = (std::uint32_t(std::uint8_t(reply[0])) << 24) | (std::uint32_t(std::uint8_t(reply[1])) << 16) |
                   (std::uint32_t(std::uint8_t(reply[2])) << 8) | std::uint32_t(std::uint8_t(reply[3]));
    reply.resize(4 + n);
    if (!read_exact(fd, reply.data() + 4, n)) reply.clear();
    (void)::send(fd, "\x01", 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return reply;
}

// Reads one request of `request_size` bytes per connection and answers `reply`, then waits for
// the acknowledgement: the same bytes over the same kind of socket, with no work between.
class BareServer {
 public:
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns; it waits in the backlog until it is accepted.
  BareServer(std::string name, std::size_t request_size, std::string reply)
      : name_(std::move(name)), listener_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name_.data(), name_.size());
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size()));
    (void)::listen(listener_, 64);
    thread_ = std::thread([this, request_size, reply = std::move(reply)] {
      std::string request(request_size, '\0');
      while (!stop_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (read_exact(fd, request.data(), request.size())) {
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
          // This also returns when the client closes without acknowledging, so such a client does
          // not hold up the next one.
          char ack;
          (void)::recv(fd, &ack, 1, 0);
        }
        ::close(fd);
      }
    });
  }
  ~BareServer() {
    // The flag is set before the empty connection that wakes accept4. That connection closes at
    // once, read_exact fails, and the loop then sees the flag. In the other order the thread could
    // be back in accept4 before the flag was set, and join would wait forever.
    stop_ = true;
    ::close(connect_to(name_));
    thread_.join();
    ::close(listener_);
  }

 private:
  std::string name_;
  int listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_FriendsRoundTrip(benchmark::State& state) {
  testing::Sandbox dir;
  model::CoreState core_state;
  for (int i = 0; i < 100; ++i) {
    auto id = model::endpoint_id_from_bytes(crypto::generate_key_pair().public_key);
    core_state.profile.contacts[*id] = model::Contact{"Friend " + std::to_string(i), model::ContactStatus::Friend, {}};
  }
  auto core = std::make_shared<model::Core>(dir.path(), crypto::generate_key_pair(), std::nullopt,
                                            [](model::CoreEvent) {}, std::move(core_state), nullptr, nullptr);
  runtime::Runtime rt(1);
  agent::start_agent(rt.executor(), core, dir.path());
  std::optional<agent::Session> session;
  // The file is read again until it parses, so an attempt made too early only leads to another.
  while (!session) {
    std::ifstream in(dir.path() / agent::SESSION_FILE);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (auto read = agent::read_session(text)) session = std::move(*read);
  }
  const std::string name = agent::socket_name(session->endpoint);
  const auto frame = *agent::encode_frame(R"("Friends")");
  // The secret's raw bytes go ahead of the frame. The size of the whole string is also what
  // BareServer reads per connection.
  std::string request(reinterpret_cast<const char*>(session->secret.data()), agent::SECRET_SIZE);
  request.append(reinterpret_cast<const char*>(frame.data()), frame.size());
  const std::string reply = round_trip(name, request);
  // This catches a failed exchange too: round_trip gives an empty string when it cannot connect or
  // the body is cut short, and four bytes when the prefix does not arrive.
  if (reply.size() < 1000) state.SkipWithError("the service did not answer with 100 friends");

  const auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < ROUND_TRIPS; ++i) benchmark::DoNotOptimize(round_trip(name, request));
  }
  // Three iterations make 3,000 exchanges, so 2.4 s in all would give 800 us and a target_ratio of
  // 0.8.
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations() * ROUND_TRIPS);

  // The leading zero byte makes the name abstract, so no socket file is left behind, and the
  // process id keeps runs at the same time apart.
  const std::string bare_name = std::string(1, '\0') + "ostrel-bench-bare-" + std::to_string(::getpid());
  double bare_us = 0;
  {
    // The figure is taken inside this block, so stopping the server and joining its thread are not
    // timed.
    BareServer bare(bare_name, request.size(), reply);
    const auto bare_start = Clock::now();
    for (int i = 0; i < ROUND_TRIPS; ++i) benchmark::DoNotOptimize(round_trip(bare_name, request));
    bare_us = std::chrono::duration<double, std::micro>(Clock::now() - bare_start).count() / ROUND_TRIPS;
  }
  core->closing.cancel();
  state.counters["us"] = us;
  state.counters["bare_us"] = bare_us;
  state.counters["reference_ratio"] = us / bare_us;
  state.counters["target_ratio"] = us / TARGET_US;
}

}  // namespace

BENCHMARK(BM_FriendsRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
