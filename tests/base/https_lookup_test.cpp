// A request whose host name takes long to look up still ends at its time limit, or promptly when
// cancelled. The lookup of "slow.invalid" is held here by a getaddrinfo of this program's own,
// which stands in front of the system's for every library and hands on every other name; it
// returns once the test lets it go, so no test waits for it.

#include <dirent.h>
#include <dlfcn.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/https.hpp"
#include "base/time_limit_run.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* SLOW_HOST = "slow.invalid";
// Far beyond what a request may take to give up: a held lookup lasts until it is let go.
constexpr auto HELD_LOOKUP_LIMIT = 60s;
constexpr auto PROMPTLY = 3s;
std::atomic<int> slow_lookups_running{0};
std::atomic<int> slow_lookups_begun{0};
std::mutex held_mutex;
std::condition_variable held_changed;
bool lookups_let_go = false;

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  if (node != nullptr && std::strcmp(node, SLOW_HOST) == 0) {
    ++slow_lookups_running;
    ++slow_lookups_begun;
    {
      std::unique_lock lock(held_mutex);
      held_changed.wait_for(lock, HELD_LOOKUP_LIMIT, [] { return lookups_let_go; });
    }
    --slow_lookups_running;
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return next(node, service, hints, res);
}

namespace ostrel::base {
namespace {

// The threads of this process.
int thread_count() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

// Lets the held lookups end and waits until the resolver threads that ran them have exited (each
// frees its data after the call returns), so that what they hold is freed before the test ends.
void let_lookups_end(int threads_before) {
  {
    std::lock_guard lock(held_mutex);
    lookups_let_go = true;
  }
  held_changed.notify_all();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while ((slow_lookups_running.load() > 0 || thread_count() > threads_before) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(slow_lookups_running.load(), 0);
  EXPECT_LE(thread_count(), threads_before);
}

TEST(HttpsLookupTest, aSlowLookupEndsAtTheTimeLimitOrTheCancel) {
  const int threads_before = thread_count();
  HttpsRequest timed;
  timed.url = std::string("https://") + SLOW_HOST + "/";
  const int lookups_before = slow_lookups_begun.load();
  auto timed_out = ostrel::testing::run_to_time_limit(timed, [&] { return slow_lookups_begun.load() > lookups_before; });
  ASSERT_TRUE(timed_out.has_value());
  ASSERT_FALSE(timed_out->has_value());
  EXPECT_EQ(timed_out->error().kind, ErrorKind::Timeout);
  EXPECT_EQ(timed_out->error().describe(), DEADLINE_ELAPSED);

  HttpsRequest cancelled;
  cancelled.url = timed.url;
  HttpsCancel cancel;
  const int timed_lookups = slow_lookups_begun.load();
  std::thread canceller([&] {
    while (slow_lookups_begun.load() == timed_lookups) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto response = https_request(cancelled, &cancel);
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, PROMPTLY);
  let_lookups_end(threads_before);
}

}  // namespace
}  // namespace ostrel::base
