// A request whose host name takes long to look up still ends at its time limit, or promptly when
// cancelled. The lookup of "slow.invalid" is made slow here by a getaddrinfo of this program's
// own, which stands in front of the system's for every library and hands on every other name.

#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/https.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* SLOW_HOST = "slow.invalid";
constexpr auto SLOW_LOOKUP = 6s;
std::atomic<int> slow_lookups_running{0};
std::atomic<int> slow_lookups_begun{0};

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node != nullptr && std::strcmp(node, SLOW_HOST) == 0) {
    ++slow_lookups_running;
    ++slow_lookups_begun;
    std::this_thread::sleep_for(SLOW_LOOKUP);
    --slow_lookups_running;
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace ostrel::base {
namespace {

// Waits for the abandoned lookups to end, so that what they hold is freed before the test ends.
void let_lookups_end() {
  const auto limit = std::chrono::steady_clock::now() + 2 * SLOW_LOOKUP;
  while (slow_lookups_running.load() > 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(50ms);  // the resolver thread frees its data after the call returns
}

TEST(HttpsLookupTest, aSlowLookupEndsAtTheTimeLimitOrTheCancel) {
  HttpsRequest timed;
  timed.url = std::string("https://") + SLOW_HOST + "/";
  timed.timeout = 300ms;
  auto begun = std::chrono::steady_clock::now();
  auto response = https_request(timed);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, SLOW_LOOKUP / 2);

  HttpsRequest cancelled;
  cancelled.url = timed.url;
  HttpsCancel cancel;
  const int before = slow_lookups_begun.load();
  std::thread canceller([&] {
    while (slow_lookups_begun.load() == before) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  begun = std::chrono::steady_clock::now();
  response = https_request(cancelled, &cancel);
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, SLOW_LOOKUP / 2);
  let_lookups_end();
}

}  // namespace
}  // namespace ostrel::base
