// ostrel-record-relay: serves signed records for emoji invites and endpoint address records.
//
//   ostrel-record-relay --listen ADDRESS:PORT --cert CHAIN.pem --key KEY.pem --store FOLDER
//   ostrel-record-relay --listen 127.0.0.1:PORT --plain-http [--store FOLDER]
//   either with --max-records N: the most keys kept at once (default 200,000)
//
// Prints "listening on <address>" once it serves, and runs until SIGINT or SIGTERM.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "record_relay/relay_server.hpp"

namespace {

constexpr std::string_view USAGE =
    "usage: ostrel-record-relay --listen ADDRESS:PORT (--cert FILE --key FILE | --plain-http) [--store FOLDER]\n"
    "                           [--max-records N]\n"
    "  --listen      numeric address and port, e.g. 0.0.0.0:443 or [::]:443 (default 127.0.0.1:8443)\n"
    "  --cert/--key  PEM certificate chain and private key for HTTPS\n"
    "  --plain-http  serve plain HTTP; only on a loopback address\n"
    "  --store       folder that keeps the records across restarts (default: memory only)\n"
    "  --max-records keys whose records are kept at once; a new key past them is refused (default 200000)\n";

// Idle connections cost a descriptor each: the connection cap, not the process's soft limit on
// descriptors (often 1,024), bounds how many the relay holds.
void raise_descriptor_limit(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, connections + 64);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int usage() {
  std::fputs(USAGE.data(), stderr);
  return 2;
}

bool parse_listen(std::string_view text, ostrel::relay::RelayOptions& options) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return false;
  options.host = std::string(host);
  options.port = static_cast<std::uint16_t>(value);
  return true;
}

bool parse_count(std::string_view text, std::size_t& count) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  return ec == std::errc() && end == text.data() + text.size() && count > 0;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::relay::RelayOptions options;
  options.port = 8443;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--listen" && has_value) {
      if (!parse_listen(argv[++i], options)) return usage();
    } else if (arg == "--cert" && has_value) {
      options.cert_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      options.key_file = argv[++i];
    } else if (arg == "--store" && has_value) {
      options.store = argv[++i];
    } else if (arg == "--max-records" && has_value) {
      if (!parse_count(argv[++i], options.max_records)) return usage();
    } else if (arg == "--plain-http") {
      options.plain_http = true;
    } else {
      return usage();
    }
  }
  if (!options.plain_http && (options.cert_file.empty() || options.key_file.empty())) return usage();

  // The signals are taken by sigwait below, in this thread; the server's threads inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  raise_descriptor_limit(options.max_connections);
  auto server = ostrel::relay::RelayServer::start(options);
  if (!server) {
    std::fprintf(stderr, "ostrel-record-relay: %s\n", server.error().describe().c_str());
    return 1;
  }
  std::printf("listening on %s\n", (*server)->address().c_str());
  std::fflush(stdout);
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*server)->stop();
  return 0;
}
