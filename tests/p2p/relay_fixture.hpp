#pragma once
// A record relay on loopback for tests: the relay server in-process, serving HTTPS with a
// throw-away certificate authority and server certificate made by openssl at test time, and the
// client options that trust that authority.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "p2p/record_relay.hpp"
#include "record_relay/relay_server.hpp"
#include "support/programs.hpp"
#include "support/sandbox.hpp"

namespace ostrel::p2p::testing {

// A certificate authority and a server certificate for 127.0.0.1 signed by it, in `dir`:
// ca.pem, server.pem (the chain), server.key.
inline void make_certificates(const std::filesystem::path& dir) {
  const auto p = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("ca.key"), "-out", p("ca.pem"), "-days", "2", "-subj", "/CN=Throw-away test authority", "-addext",
       "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       p("server.key"), "-out", p("server.csr"), "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("server.ext")},
  };
  for (const auto& step : steps) {
    const auto run = ostrel::testing::run_program(step);
    ASSERT_EQ(run.status, 0) << step[1] << " failed: " << run.output;
  }
}

class TestRelay {
 public:
  // Starts a relay on 127.0.0.1 with a fresh authority; `store` empty: in memory.
  explicit TestRelay(std::filesystem::path store = {}, std::chrono::seconds keep = relay::RelayOptions{}.keep) {
    make_certificates(sandbox_.path());
    start(std::move(store), keep);
  }
  // Starts one with `adjust` applied to the test's options last.
  explicit TestRelay(const std::function<void(relay::RelayOptions&)>& adjust) {
    make_certificates(sandbox_.path());
    start({}, relay::RelayOptions{}.keep, adjust);
  }
  void start(std::filesystem::path store, std::chrono::seconds keep = relay::RelayOptions{}.keep,
             const std::function<void(relay::RelayOptions&)>& adjust = {}) {
    relay::RelayOptions options;
    options.keep = keep;
    options.cert_file = sandbox_ / "server.pem";
    options.key_file = sandbox_ / "server.key";
    options.store = std::move(store);
    options.io_timeout = std::chrono::milliseconds(2'000);
    options.per_address = 32;  // every client of a test is on 127.0.0.1
    if (adjust) adjust(options);
    auto started = relay::RelayServer::start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().describe();
    server_ = std::move(*started);
  }
  void stop() { server_.reset(); }

  relay::RelayServer& server() { return *server_; }
  std::string ca_file() const { return (sandbox_ / "ca.pem").string(); }
  RecordRelayOptions client_options() const {
    RecordRelayOptions options;
    options.address = server_->address();
    options.ca_file = ca_file();
    return options;
  }
  RecordRelay client() const { return *RecordRelay::create(client_options()); }

 private:
  ostrel::testing::Sandbox sandbox_;
  std::unique_ptr<relay::RelayServer> server_;
};

}  // namespace ostrel::p2p::testing
