// Records stored and fetched per second by the record relay, 64 clients at once over plain HTTP
// on loopback, each pair a PUT of a fresh signed record and a GET of it, one connection each.
// The reference is a bare HTTP echo served by the same HTTP server code on the same event loop,
// in the same run: "vs_echo" is the relay's rate over the echo's, the share of the loop's time
// left once the relay checks signatures and keeps records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/codecs.hpp"
#include "p2p/signed_record.hpp"
#include "record_relay/http_server.hpp"
#include "record_relay/relay_server.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

constexpr int CLIENTS = 64;
constexpr int PAIRS_PER_CLIENT = 200;  // in each repetition
constexpr int REPETITIONS = 5;

// Answers a PUT with its body and anything else with an empty 200.
class Echo final : public relay::HttpHandler {
 public:
  std::variant<Bytes, std::size_t> on_head(const relay::HttpRequest& request) override {
    if (request.content_length && *request.content_length <= 4096) return *request.content_length;
    return relay::http_response(200);
  }
  runtime::Task<Bytes> on_body(relay::HttpRequest request) override { co_return relay::http_response(200, request.body); }
};

// One request on a fresh connection from 127.0.1.<client + 1>, so that each client has its own
// ports; the answer's status, 0 when it failed.
int exchange(int client, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<unsigned>(client + 1));
  int status = 0;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (bound && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::string answer;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
    if (answer.starts_with("HTTP/1.1 ") && answer.size() >= 12) status = std::stoi(answer.substr(9, 3));
  }
  ::close(fd);
  return status;
}

// Each client's key and its requests, signed before any timing: the pair i of client c stores
// record i of c's key, newer than the one before, and fetches it.
struct Workload {
  std::vector<std::vector<std::string>> puts;
  std::vector<std::string> gets;

  Workload() {
    for (int c = 0; c < CLIENTS; ++c) {
      const auto keys = crypto::generate_key_pair();
      const std::string path = "/" + base::zbase32_encode(keys.public_key);
      gets.push_back("GET " + path + " HTTP/1.1\r\nHost: relay\r\n\r\n");
      auto& mine = puts.emplace_back();
      for (int i = 0; i < PAIRS_PER_CLIENT * REPETITIONS; ++i) {
        p2p::RecordAttributes attributes;
        attributes.add(std::string(p2p::USER_DATA_KEY), "a sealed invite of a typical size, " + std::to_string(i));
        const Bytes body = p2p::sign_record(keys, attributes, 1 + static_cast<std::uint64_t>(i))->encode();
        mine.push_back("PUT " + path + " HTTP/1.1\r\nHost: relay\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + std::string(as_text(body)));
      }
    }
  }
};

// The loop both servers run on, and the two servers.
struct Servers {
  runtime::Runtime loop{1, 1};
  std::unique_ptr<relay::RelayServer> relay_server;
  std::unique_ptr<relay::HttpServer> echo;

  Servers() {
    relay::RelayOptions options;
    options.plain_http = true;
    relay_server = std::move(*relay::RelayServer::start(options, loop.executor()));
    relay::HttpServerOptions echo_options;
    echo_options.listen = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    echo = std::move(*relay::HttpServer::start(echo_options, std::make_shared<Echo>(), loop.executor()));
  }
};

Workload& workload() {
  static Workload w;
  return w;
}
Servers& servers() {
  static Servers s;
  return s;
}

// Runs every client's next PAIRS_PER_CLIENT pairs against `port`; the pairs per second, or 0
// when an answer was not the expected one.
double run_clients(std::uint16_t port, int repetition, int put_status, int get_status) {
  std::atomic<bool> all_good = true;
  std::vector<std::thread> clients;
  const auto started = Clock::now();
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      const auto& w = workload();
      for (int i = 0; i < PAIRS_PER_CLIENT; ++i) {
        const auto& put = w.puts[c][static_cast<std::size_t>(repetition * PAIRS_PER_CLIENT + i)];
        if (exchange(c, port, put) != put_status || exchange(c, port, w.gets[c]) != get_status) all_good = false;
      }
    });
  }
  for (auto& client : clients) client.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return all_good ? CLIENTS * PAIRS_PER_CLIENT / seconds : 0;
}

std::vector<double> echo_rates;

void HttpEcho(benchmark::State& state) {
  static int repetition = 0;
  workload();
  servers();
  for (auto _ : state) {
    const auto started = Clock::now();
    const double rate = run_clients(servers().echo->port(), repetition++ % REPETITIONS, 200, 200);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (rate == 0) {
      state.SkipWithError("an echo answer was wrong");
      return;
    }
    echo_rates.push_back(rate);
    state.counters["pairs_per_s"] = rate;
  }
}

void RecordRelay(benchmark::State& state) {
  static int repetition = 0;
  workload();
  servers();
  for (auto _ : state) {
    const auto started = Clock::now();
    const double rate = run_clients(servers().relay_server->port(), repetition++, 204, 200);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (rate == 0) {
      state.SkipWithError("a relay answer was wrong");
      return;
    }
    state.counters["pairs_per_s"] = rate;
    if (!echo_rates.empty()) {
      auto sorted = echo_rates;
      std::sort(sorted.begin(), sorted.end());
      state.counters["vs_echo"] = rate / sorted[sorted.size() / 2];
    }
  }
}

BENCHMARK(HttpEcho)->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS)->Unit(benchmark::kMillisecond);
BENCHMARK(RecordRelay)->UseManualTime()->Iterations(1)->Repetitions(REPETITIONS)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
