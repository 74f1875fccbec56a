/*
 * Checks the agent client in two halves: argument lists go straight to the parser, and commands go
 * through agent_request in a sandbox directory. The client finds its socket through the session
 * file there, so a test prepares that file, and a listener if it wants one, before it asks.
 * Failures are told apart by their text: some must begin with the hint to open the tray app,
 * others must not.
 */
#include "agent/client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/service.hpp"
#include "crypto/ed25519.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::agent {
namespace {

using Args = std::vector<std::string>;

// A parsed result becomes "(parsed)", so a command line accepted by mistake fails the text
// comparison instead of reading an error that isn't there.
std::string error_of(const Result<ClientRequest>& parsed) { return parsed ? "(parsed)" : parsed.error().describe(); }

TEST(AgentArgs, HelpCommandsAndTheUsageLine) {
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parse_agent_args({})));
  EXPECT_TRUE(std::holds_alternative<HelpRequest>(*parse_agent_args({"--help"})));
  EXPECT_TRUE(std::holds_alternative<FriendsCommand>(std::get<Command>(*parse_agent_args({"friends"}))));
  EXPECT_TRUE(std::holds_alternative<TransfersCommand>(std::get<Command>(*parse_agent_args({"transfers"}))));
  EXPECT_EQ(std::get<StatusCommand>(std::get<Command>(*parse_agent_args({"status", "ab c"}))).id, "ab c");
  // Command names are case-sensitive, friends takes no argument, and status needs one. No list
  // here is empty, which the bad[0] in the message relies on.
  for (const Args& bad : {Args{"--help", "x"}, Args{"friends", "x"}, Args{"status"}, Args{"SEND", "--to", "A", "/f"},
                          Args{"Friends"}, Args{"send", "--name", "A", "/f"}, Args{"send", "--to"}}) {
    EXPECT_EQ(error_of(parse_agent_args(bad)), AGENT_USAGE) << bad[0];
  }
}

TEST(AgentArgs, TheRulesOfSend) {
  // std::get throws if the arguments parsed to help or to another command, so the test fails
  // there.
  auto send_of = [](const Args& args) { return std::get<SendCommand>(std::get<Command>(*parse_agent_args(args))); };
  // (arguments, request id, paths)
  struct Case {
    Args args;
    std::optional<std::string> request;
    std::vector<std::string> paths;
  } cases[] = {
      {{"send", "--to", "Ann", "/a", "/b"}, {}, {"/a", "/b"}},
      {{"send", "--to", "Ann", "--", "/a", "--"}, {}, {"/a", "--"}},            // only the first "--" separates
      {{"send", "--to", "Ann", "--request-id", "k", "/a"}, "k", {"/a"}},
      {{"send", "--to", "Ann", "--request-id", "k", "--", "/a"}, "k", {"/a"}},
      {{"send", "--to", "Ann", "--request-id"}, {}, {"--request-id"}},         // four arguments: a file
      {{"send", "--to", "Ann", "/a", "--request-id", "k"}, {}, {"/a", "--request-id", "k"}},
  };
  // args[3] is the first argument after the name; the shortest row has exactly four arguments.
  for (const auto& c : cases) {
    auto send = send_of(c.args);
    EXPECT_EQ(send.request, c.request) << c.args[3];
    EXPECT_EQ(send.paths, c.paths) << c.args[3];
    EXPECT_EQ(std::get<TargetName>(send.to).name, "Ann");
  }
  // With a fifth argument, "--request-id k" is read as the option and leaves no path, whereas the
  // four-argument form above takes "--request-id" itself as a path.
  for (const Args& none : {Args{"send", "--to", "Ann"}, Args{"send", "--to", "Ann", "--"},
                           Args{"send", "--to", "Ann", "--request-id", "k"}}) {
    EXPECT_EQ(error_of(parse_agent_args(none)), "Choose at least one file or folder.");
  }
  // Only the start is compared, since the text after the colon is the cause.
  EXPECT_TRUE(error_of(parse_agent_args({"send", "--peer", "zz", "/tmp/f"})).starts_with("Invalid friend ID.: "));
  const auto id = *model::endpoint_id_from_bytes(crypto::generate_key_pair().public_key);
  EXPECT_EQ(std::get<TargetId>(send_of({"send", "--peer", id.to_text(), "/f"}).to).id, id);
}

// The client's road against a real service, or against what a stopped or broken application
// leaves behind.
class AgentClientTest : public ::testing::Test {
 protected:
  // Blocks the test's thread until the answer or the error is there, so whatever answers must run
  // on another thread.
  Result<json::Json> request(Command command) {
    auto rt = runtime::Runtime::single_threaded(1);
    return rt.block_on(agent_request(runtime::real_clock(), dir_.path(), std::move(command)));
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // request reads it. A second call replaces the first one's text.
  void write_session_file(const std::string& text) { std::ofstream(dir_.path() / SESSION_FILE) << text; }

  testing::Sandbox dir_;
};

TEST_F(AgentClientTest, ASessionLeftByAStoppedApplication) {
  // Nothing has written a session file yet; the hint comes with a cause.
  EXPECT_TRUE(request(FriendsCommand{}).error().describe().starts_with("Open the updated Ostrel tray app first.: "));
  const std::array<std::uint8_t, 32> secret{};
  // A well-formed session whose socket nobody listens on: the cause is the refused connect.
  write_session_file(*write_session({"abcdefghijklmnopqrstuv", SessionSecret(secret)}));
  EXPECT_EQ(request(FriendsCommand{}).error().describe(), "Open the updated Ostrel tray app first.: Connection refused");
  // One character short of 22: the hint now stands without a cause, unlike the refused connect
  // above.
  write_session_file(*write_session({"abcdefghijklmnopqrstu", SessionSecret(secret)}));  // 21 characters
  EXPECT_EQ(request(FriendsCommand{}).error().describe(), "Open the updated Ostrel tray app first.");
  // Unreadable JSON is reported as an error of its own, not as an application that isn't running.
  write_session_file("{not json");
  auto broken = request(FriendsCommand{});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().describe().starts_with("Open the updated"));
}

TEST_F(AgentClientTest, AServiceThatClosesWithoutAReply) {
  const std::array<std::uint8_t, 32> secret{};
  write_session_file(*write_session({"closes-without-replyXX", SessionSecret(secret)}));
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::string name = socket_name("closes-without-replyXX");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  // In an abstract address every byte counts, so the length covers just the name. Passing sizeof
  // address would bind a name padded with zeros, which the client would not find.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())),
            0);
  // Listening starts before the request, so a connect that comes before accept waits in the queue
  // instead of being refused.
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread rude([&] {
    const int fd = ::accept(listener, nullptr, nullptr);
    char sink[64];
    (void)::recv(fd, sink, sizeof sink, 0);
    ::close(fd);
  });
  auto reply = request(FriendsCommand{});
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  rude.join();
  ::close(listener);
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().describe().empty());
  EXPECT_FALSE(reply.error().describe().starts_with("Open the updated"));
}

TEST_F(AgentClientTest, ARunningServiceAnswers) {
  model::CoreState state;
  auto core = std::make_shared<model::Core>(dir_.path(), crypto::generate_key_pair(), std::nullopt,
                                            [](model::CoreEvent) {}, std::move(state), nullptr, nullptr);
  // The service needs its own runtime, because request() blocks this thread on another one.
  runtime::Runtime service(1);
  // Once the session is open, its socket listens and agent.json names it.
  auto opened = service.block_on(open_agent_session(service.executor(), dir_.path()));
  ASSERT_TRUE(opened) << opened.error().describe();
  runtime::spawn_detached(service.executor(), serve_agent(core, std::move(*opened)));
  auto reply = request(FriendsCommand{});
  ASSERT_TRUE(reply) << reply.error().describe();
  EXPECT_EQ(*reply_body(*reply), R"({"friends":[],"ok":true,"version":"1.0.0"})");
  // Signals closing while the service's runtime still exists; that runtime is destroyed before
  // core, which was declared earlier.
  core->closing.cancel();
}

}  // namespace
}  // namespace ostrel::agent
