#pragma once
// Proves a request's time limit on a test clock instead of waiting for it: the request runs on a
// thread of its own under a ScopedClockOverride, and the test moves the clock once the request
// has got as far as the test wants it (the server or the name lookup reached).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/https.hpp"

namespace ostrel::testing {

// So long that libcurl's own limit, which runs on the real clock, never ends a test's request.
inline constexpr std::chrono::milliseconds TEST_TIME_LIMIT = std::chrono::minutes(10);
// The grain of a time limit.
inline constexpr std::chrono::milliseconds ONE_STEP{1};

// Polls `condition` until it holds (true) or 10 s of real time pass (false): a bound for a wait
// that a sound request ends within milliseconds, so that a broken one fails the test, not hangs it.
inline bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs `request` with TEST_TIME_LIMIT under a test clock. Once `reached` holds, moves the clock to
// one step short of the limit, where the request must still run, then onto the limit, where it
// must end. Gives the request's result; nothing (and the test fails, the request cancelled) when
// it ended early, did not end at the limit, or never looked at the clock.
inline std::optional<Result<base::HttpsResponse>> run_to_time_limit(base::HttpsRequest request,
                                                                          const std::function<bool()>& reached) {
  base::ScopedClockOverride clock(std::uint64_t{1'700'000'000});
  request.timeout = TEST_TIME_LIMIT;
  base::HttpsCancel cancel;
  auto running = std::async(std::launch::async, [&] { return base::https_request(request, &cancel); });
  // Declared after `running`, so it cancels before the future's destructor waits for the request.
  struct CancelOnExit {
    base::HttpsCancel& cancel;
    ~CancelOnExit() { cancel.cancel(); }
  } cancel_on_exit{cancel};
  const auto ended = [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };

  if (!eventually([&] { return reached() || ended(); }) || ended()) {
    ADD_FAILURE() << "the request ended, or never got as far as the test waits for";
    return std::nullopt;
  }
  clock.advance(TEST_TIME_LIMIT - ONE_STEP);
  // The request reads the clock once a round, to check it: a second reading after the move means
  // the first one's check let the request go on.
  const std::uint64_t reads = clock.monotonic_reads();
  if (!eventually([&] { return ended() || clock.monotonic_reads() >= reads + 2; })) {
    ADD_FAILURE() << "the request does not look at the clock";
    return std::nullopt;
  }
  if (ended()) {
    ADD_FAILURE() << "the request ended one step before its time limit";
    return running.get();
  }
  clock.advance(ONE_STEP);
  if (!eventually(ended)) {
    ADD_FAILURE() << "the request did not end at its time limit";
    return std::nullopt;
  }
  return running.get();
}

}  // namespace ostrel::testing
