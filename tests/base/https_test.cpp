/*
 * Runs https_request against loopback servers that give a canned answer or stall, and checks what
 * comes back. Any complete HTTP answer is a success whatever its status, while size limits, time
 * limits, cancelling, transport failures and bad addresses are errors told apart by kind. The
 * server records a request before it answers, so a test may look at the recorded text as soon as
 * the call returns.
 */
#include "base/https.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/fake_http.hpp"
#include "base/time_limit_run.hpp"

namespace ostrel::base {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::FakeHttpServer;
using ostrel::testing::http_answer;

// Sets the address alone and leaves the other fields at their defaults, which the tests then
// change as needed.
HttpsRequest get(const std::string& url) {
  HttpsRequest request;
  request.url = url;
  return request;
}

TEST(HttpsTest, givesTheStatusAndBodyOfAnyAnswer) {
  FakeHttpServer server(http_answer(404, "none"));
  auto response = https_request(get(server.url("/key")));
  ASSERT_TRUE(response.has_value()) << response.error().describe();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(as_text(response->body), "none");
  EXPECT_TRUE(server.last_request().starts_with("GET /key HTTP/1.1\r\n"));
}

TEST(HttpsTest, putSendsTheBodyWithItsLength) {
  FakeHttpServer server(http_answer(204, ""));
  HttpsRequest request = get(server.url("/k"));
  request.method = HttpMethod::Put;
  request.body = to_bytes("signed bytes");
  auto response = https_request(request);
  ASSERT_TRUE(response.has_value()) << response.error().describe();
  EXPECT_EQ(response->status, 204);
  const std::string seen = server.last_request();
  EXPECT_TRUE(seen.starts_with("PUT /k HTTP/1.1\r\n"));
  // The body "signed bytes" is 12 bytes long.
  EXPECT_NE(seen.find("Content-Length: 12\r\n"), std::string::npos);
  EXPECT_NE(seen.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  EXPECT_TRUE(seen.ends_with("\r\n\r\nsigned bytes"));
}

TEST(HttpsTest, doesNotFollowRedirects) {
  FakeHttpServer target(http_answer(200, "elsewhere"));
  FakeHttpServer server(http_answer(302, "", "Location: " + target.url() + "\r\n"));
  auto response = https_request(get(server.url()));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  // The redirect names a live server, so a followed one would raise this count.
  EXPECT_EQ(target.requests(), 0);
}

TEST(HttpsTest, refusesAnAnswerOverTheCap) {
  // Announced too large, and too large without an announcement (the reading stops at the cap).
  for (const std::string& answer : {http_answer(200, std::string(101, 'x')),
                                    "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(101, 'x')}) {
    // Each answer carries 101 bytes against a cap of 100, one with a Content-Length and one
    // without.
    FakeHttpServer server(answer);
    HttpsRequest request = get(server.url());
    request.max_response = 100;
    auto response = https_request(request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, ErrorKind::Invalid);
  }
  // The cap is inclusive: exactly 100 bytes still pass.
  FakeHttpServer exact(http_answer(200, std::string(100, 'x')));
  HttpsRequest request = get(exact.url());
  request.max_response = 100;
  EXPECT_TRUE(https_request(request).has_value());
}

TEST(HttpsTest, aSinkTakesTheBodyInPiecesAndMayStopIt) {
  FakeHttpServer server(http_answer(200, std::string(50'000, 'b')));
  std::string seen;
  HttpsRequest request = get(server.url());
  // The pieces are joined here, because their number and sizes are not fixed.
  request.on_body = [&](ByteView piece) {
    seen += as_text(piece);
    return true;
  };
  auto response = https_request(request);
  ASSERT_TRUE(response.has_value());
  // With a sink set, the bytes go there and the response's own body stays empty.
  EXPECT_TRUE(response->body.empty());
  EXPECT_EQ(seen, std::string(50'000, 'b'));

  // A sink that returns false ends the request with the same kind as a cancel. The server gives
  // each new connection the same answer, so the request can be sent again.
  request.on_body = [](ByteView) { return false; };
  auto stopped = https_request(request);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, ErrorKind::Cancelled);
  request.on_body = [](ByteView) { return true; };
  request.max_response = 49'999;  // the cap holds for a sink too
  EXPECT_FALSE(https_request(request).has_value());
}

TEST(HttpsTest, aStalledExchangeEndsAtItsTimeLimit) {
  FakeHttpServer server("", /*stall=*/true);
  // The condition turns true once the server has read the request, so it tells a stalled answer
  // from a connection not yet made.
  auto response = ostrel::testing::run_to_time_limit(get(server.url()), [&] { return server.requests() > 0; });
  ASSERT_TRUE(response.has_value());
  // The outer value only says that a result was delivered; the inner one is the request's own
  // outcome.
  ASSERT_FALSE(response->has_value());
  EXPECT_EQ(response->error().kind, ErrorKind::Timeout);
  EXPECT_EQ(response->error().describe(), DEADLINE_ELAPSED);
}

TEST(HttpsTest, cancellingStopsARunningRequestPromptly) {
  FakeHttpServer server("", /*stall=*/true);
  HttpsCancel cancel;
  // Waits until the server has read the whole request, so the cancel meets a running exchange and
  // not one still to start.
  std::thread canceller([&] {
    while (server.requests() == 0) std::this_thread::sleep_for(5ms);
    cancel.cancel();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto response = https_request(get(server.url()), &cancel);  // the time limit is 8 s
  // Joined before the assertions, because an ASSERT that returns early would destroy a joinable
  // thread and end the program.
  canceller.join();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
}

TEST(HttpsTest, transportFailuresAndBadAddressesAreErrors) {
  // Nothing listens on this port, so a well-formed address fails in the connection, which is a
  // System error. The addresses below are Invalid instead.
  auto refused = https_request(get("http://127.0.0.1:" + std::to_string(ostrel::testing::closed_loopback_port()) + "/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::System);
  for (const char* url : {"ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    auto bad = https_request(get(url));
    ASSERT_FALSE(bad.has_value()) << url;
    EXPECT_EQ(bad.error().kind, ErrorKind::Invalid) << url;
  }
}

}  // namespace
}  // namespace ostrel::base
