#include "agent/service.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "model/outbox/record.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::agent {
namespace {

using namespace std::chrono_literals;

model::EndpointId new_id() { return *model::endpoint_id_from_bytes(crypto::generate_key_pair().public_key); }

// A blocking client of our own, as a script's would be: it connects, presents the secret, writes
// one frame and reads the reply.
class Client {
 public:
  explicit Client(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  void send_raw(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  void send_secret(const SessionSecret& secret) {
    send_raw({reinterpret_cast<const char*>(secret.data()), secret.size()});
  }
  void send_frame(std::string_view body) {
    const auto frame = *encode_frame(body);
    send_raw({reinterpret_cast<const char*>(frame.data()), frame.size()});
  }
  // The reply's body, or nullopt when the service closed without one.
  std::optional<std::string> reply(bool acknowledge = true) {
    std::array<std::uint8_t, 4> header{};
    if (!read_exact(header.data(), 4)) return std::nullopt;
    const std::uint32_t n = (header[0] << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    std::string body(n, '\0');
    if (!read_exact(reinterpret_cast<std::uint8_t*>(body.data()), n)) return std::nullopt;
    if (acknowledge) send_raw("\x01");
    return body;
  }
  // True once the service has closed its end (waits for the end of the stream).
  bool sees_close() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // Whether the service has closed its end by now, without waiting.
  bool closed() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) == 0;
  }
  bool still_open() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
  }

 private:
  bool read_exact(std::uint8_t* out, std::size_t n) {
    while (n > 0) {
      const ssize_t got = ::recv(fd_, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
  bool connected_ = false;
};

class FakeConnection final : public model::PeerConnection {
 public:
  void close(std::uint64_t, std::string_view) override {}
  bool closed() const override { return false; }
};

// A Core with friends and an agent service on a runtime of its own. Timers run on a manual clock,
// so no deadline passes unless a test moves it.
class AgentServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.path() / model::TRANSFERS_DIR);
    model::CoreState state;
    state.clock = &clock_;
    ann_ = new_id();
    bob_ = new_id();
    state.profile.contacts[ann_] = model::Contact{"Ann", model::ContactStatus::Friend, std::nullopt};
    state.profile.contacts[bob_] = model::Contact{"Bob", model::ContactStatus::Friend, std::nullopt};
    state.profile.contacts[new_id()] = model::Contact{"Cy", model::ContactStatus::Incoming, std::nullopt};
    state.links[ann_] = model::PeerLink{std::make_shared<FakeConnection>(), clock_.now(), true, true, true, true};
    core_ = std::make_shared<model::Core>(dir_.path(), crypto::generate_key_pair(), std::nullopt,
                                          [](model::CoreEvent) {}, std::move(state), nullptr, nullptr);
    file_a_ = dir_.path() / "a.txt";
    file_b_ = dir_.path() / "b.txt";
    std::ofstream(file_a_) << "a";
    std::ofstream(file_b_) << "b";
  }
  void TearDown() override {
    core_->closing.cancel();
    rt_.reset();
  }

  // Opens a session and serves it, and reads the session from agent.json as a script would: the
  // file is complete once the session is open.
  void start() {
    auto opened = rt_->block_on(open_agent_session(rt_->executor(), dir_.path()));
    ASSERT_TRUE(opened) << opened.error().describe();
    runtime::spawn_detached(rt_->executor(), serve_agent(core_, std::move(*opened)));
    std::ifstream in(dir_.path() / SESSION_FILE);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto read = read_session(text);
    ASSERT_TRUE(read) << "agent.json was not written";
    session_ = std::move(*read);
  }
  // Waits until `count` connections wait on their read deadline: their tasks set it on the
  // service's thread, not the test's.
  void wait_for_read_deadlines(std::size_t count) {
    ASSERT_TRUE(clock_.wait_for_timers([&] { return clock_.pending_timers() == count; }))
        << clock_.pending_timers() << " connections wait on their read deadline, not " << count;
  }
  // Lets the service's one thread run what an advance of the clock fired there (a deadline's
  // close): a task spawned after it runs after it.
  void settle() { ASSERT_TRUE(rt_->block_on([]() -> runtime::Task<void> { co_return; }())); }
  std::string name() const { return socket_name(session_->endpoint); }

  std::optional<std::string> ask(const Command& command) {
    Client client(name());
    if (!client.connected()) return std::nullopt;
    client.send_secret(session_->secret);
    client.send_frame(*json::dump_compact(write_command(command)));
    return client.reply();
  }
  std::optional<std::string> send(Target to, std::vector<std::string> paths, std::optional<std::string> request = {}) {
    return ask(SendCommand{std::move(to), std::move(request), std::move(paths)});
  }
  static json::Json parsed(const std::optional<std::string>& body) {
    EXPECT_TRUE(body.has_value());
    return body ? *json::parse_strict(*body) : json::Json();
  }
  static std::string error_of(const std::optional<std::string>& body) {
    auto value = parsed(body);
    return value.contains("error") ? value["error"].get<std::string>() : std::string("(no error)");
  }
  std::size_t jobs() { return core_->lock()->jobs.size(); }

  testing::Sandbox dir_;
  runtime::ManualClock clock_;
  std::optional<runtime::Runtime> rt_{std::in_place, 1};
  std::shared_ptr<model::Core> core_;
  model::EndpointId ann_, bob_;
  std::filesystem::path file_a_, file_b_;
  std::optional<Session> session_;
};

TEST_F(AgentServiceTest, PublishesAPrivateSessionFile) {
  start();
  struct stat info{};
  ASSERT_EQ(::stat((dir_.path() / SESSION_FILE).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(session_->endpoint.size(), 22u);
}

TEST_F(AgentServiceTest, ListsFriendsOnlyWithTheirPresence) {
  start();
  auto reply = parsed(ask(FriendsCommand{}));
  ASSERT_TRUE(reply["ok"].get<bool>());
  EXPECT_EQ(reply["version"], "1.0.0");
  ASSERT_EQ(reply["friends"].size(), 2u);  // the incoming contact is left out
  const bool ann_first = ann_ < bob_;
  const auto& ann = reply["friends"][ann_first ? 0 : 1];
  EXPECT_EQ(ann["name"], "Ann");
  EXPECT_EQ(ann["id"], ann_.to_text());
  EXPECT_TRUE(ann["online"].get<bool>());
  EXPECT_FALSE(reply["friends"][ann_first ? 1 : 0]["online"].get<bool>());
}

TEST_F(AgentServiceTest, FriendsReplyIsWhatTheGenericWriterWrites) {
  // The friends list is written straight to text; names that need escaping come out as the
  // compact, key-sorted writer of every other reply writes them.
  {
    auto state = core_->lock();
    state->profile.contacts[ann_].name = "Zo\xc3\xab \"A\" \\ \t\x01";
    state->profile.contacts[bob_].name = "";
  }
  start();
  auto body = ask(FriendsCommand{});
  ASSERT_TRUE(body);
  json::Json rows = json::Json::array();
  for (const auto& id : ann_ < bob_ ? std::vector{ann_, bob_} : std::vector{bob_, ann_}) {
    rows.push_back({{"online", id == ann_}, {"name", id == ann_ ? "Zo\xc3\xab \"A\" \\ \t\x01" : ""}, {"id", id.to_text()}});
  }
  EXPECT_EQ(*body, *reply_body({{"version", "1.0.0"}, {"ok", true}, {"friends", rows}}));
}

TEST_F(AgentServiceTest, SendsAreRowsAndTransfersListThemNewestFirst) {
  start();
  auto first = ask(SendCommand{TargetName{"Ann"}, std::nullopt, {file_a_.string()}});
  ASSERT_TRUE(first);
  // An active row without a request id: null error, finished and requestId, keys in byte order.
  const auto row = parsed(first)["transfer"];
  const std::string id = row["id"];
  EXPECT_EQ(*first, R"({"ok":true,"transfer":{"error":null,"finished":null,"firstName":"a.txt","id":")" + id +
                        R"(","items":1,"name":"Ann","peer":")" + ann_.to_text() +
                        R"(","phase":"queued","progress":0,"requestId":null,"size":1}})");

  ASSERT_TRUE(send(TargetId{bob_}, {file_b_.string()}));
  ASSERT_TRUE(send(TargetName{"Bob"}, {file_a_.string(), file_b_.string()}));
  // An incoming job must never be listed.
  {
    auto state = core_->lock();
    model::Job incoming;
    incoming.view.id = "incoming-job";
    incoming.view.incoming = true;
    incoming.view.phase = model::Phase::Incoming;
    state->jobs.push_back(std::move(incoming));
  }
  auto transfers = parsed(ask(TransfersCommand{}));
  ASSERT_EQ(transfers["transfers"].size(), 3u);
  EXPECT_EQ(transfers["transfers"][0]["items"], 2);
  EXPECT_EQ(transfers["transfers"][2]["id"], id);

  EXPECT_EQ(parsed(ask(StatusCommand{id}))["transfer"]["id"], id);
  EXPECT_EQ(error_of(ask(StatusCommand{"incoming-job"})), "Unknown outgoing transfer.");
}

TEST_F(AgentServiceTest, SendFailuresAreRepliesAndQueueNothing) {
  start();
  const std::string a = file_a_.string();
  core_->lock()->profile.contacts[new_id()] = model::Contact{"Ann", model::ContactStatus::Friend, std::nullopt};
  model::EndpointId incoming_id;
  for (const auto& [id, contact] : core_->lock()->profile.contacts) {
    if (contact.status == model::ContactStatus::Incoming) incoming_id = id;
  }
  struct Case {
    Target to;
    std::vector<std::string> paths;
    std::optional<std::string> request;
    std::string error;
  } cases[] = {
      {TargetName{"Ann"}, {a}, {}, "Ambiguous friend name. Use --peer with a friend ID."},
      {TargetName{"bob"}, {a}, {}, "No exact friend match. Run --agent friends."},
      {TargetName{"Cy"}, {a}, {}, "No exact friend match. Run --agent friends."},
      {TargetId{incoming_id}, {a}, {}, "This person isn't in your friends list."},
      {TargetName{"Bob"}, {}, {}, "Choose at least one file or folder."},
      {TargetName{"Bob"}, {a, "a.txt"}, {}, "Use an absolute file or folder path."},
      {TargetName{"Bob"}, {a}, std::string(97, 'k'), std::string(BAD_REQUEST_ID)},
      {TargetName{"Bob"}, {a}, std::string("a b"), std::string(BAD_REQUEST_ID)},
  };
  for (auto& c : cases) {
    EXPECT_EQ(error_of(send(c.to, c.paths, c.request)), c.error);
  }
  EXPECT_EQ(jobs(), 0u);
  // The failure reply puts "error" before "ok".
  EXPECT_EQ(*send(TargetName{"bob"}, {a}), R"({"error":"No exact friend match. Run --agent friends.","ok":false})");
}

TEST_F(AgentServiceTest, RequestIdsMakeSendsIdempotent) {
  start();
  auto first = parsed(send(TargetName{"Bob"}, {file_a_.string()}, "k1"));
  EXPECT_EQ(first["transfer"]["requestId"], "k1");
  auto again = parsed(send(TargetName{"Bob"}, {file_a_.string()}, "k1"));
  EXPECT_EQ(again["transfer"]["id"], first["transfer"]["id"]);
  EXPECT_EQ(jobs(), 1u);
  EXPECT_EQ(error_of(send(TargetName{"Bob"}, {file_b_.string()}, "k1")),
            "Request ID already used for a different transfer.");
  EXPECT_TRUE(parsed(send(TargetName{"Bob"}, {file_a_.string()}, std::string(96, 'k')))["ok"].get<bool>());
}

TEST_F(AgentServiceTest, StrangersGetNoReply) {
  start();
  {
    Client wrong(name());
    SessionSecret other;
    wrong.send_secret(other);
    wrong.send_frame(R"("Friends")");
    EXPECT_FALSE(wrong.reply());
  }
  {
    // The length alone ends it: no body is read.
    Client huge(name());
    huge.send_secret(session_->secret);
    huge.send_raw(std::string("\x00\x10\x00\x01", 4));
    EXPECT_FALSE(huge.reply());
  }
  {
    Client garbage(name());
    garbage.send_secret(session_->secret);
    garbage.send_frame(R"("Rename")");
    EXPECT_FALSE(garbage.reply());
  }
  EXPECT_TRUE(ask(FriendsCommand{}));  // and the service answers on
}

TEST_F(AgentServiceTest, AnotherUsersClientIsClosedWithoutAReply) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  start();
  const std::string address = name();
  const std::vector<std::uint8_t> secret(session_->secret.data(), session_->secret.data() + 32);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Client stranger(address);
    if (!stranger.connected()) ::_exit(3);
    stranger.send_raw({reinterpret_cast<const char*>(secret.data()), secret.size()});
    stranger.send_frame(R"("Friends")");
    ::_exit(stranger.reply() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user got a reply";
}

TEST_F(AgentServiceTest, ServesAtMostEightAtOnce) {
  start();
  std::vector<std::unique_ptr<Client>> held;
  for (std::size_t i = 0; i < AGENT_CONNECTIONS; ++i) held.push_back(std::make_unique<Client>(name()));
  // The service sees them in order; a ninth finds no permit and is closed before any read.
  Client ninth(name());
  EXPECT_TRUE(ninth.sees_close());
  wait_for_read_deadlines(AGENT_CONNECTIONS);
  // One of the eight ends: its connection drops its read deadline and gives its permit back in
  // one step on the service's one thread, so a client that comes after is served at once.
  held.pop_back();
  wait_for_read_deadlines(AGENT_CONNECTIONS - 1);
  EXPECT_TRUE(ask(FriendsCommand{}).has_value());
}

TEST_F(AgentServiceTest, SilentClientIsDroppedAfterFiveSeconds) {
  start();
  Client silent(name());
  ASSERT_TRUE(silent.connected());
  wait_for_read_deadlines(1);
  clock_.advance(4999ms);
  settle();
  EXPECT_TRUE(silent.still_open());
  clock_.advance(1ms);
  settle();
  EXPECT_TRUE(silent.closed());
}

TEST_F(AgentServiceTest, UnacknowledgedReplyIsClosedAfterTwoSeconds) {
  start();
  Client quiet(name());
  quiet.send_secret(session_->secret);
  quiet.send_frame(R"("Friends")");
  ASSERT_TRUE(quiet.reply(false));
  // Wait until the reply deadline has given way to the acknowledgement's.
  const auto ack_due = clock_.now() + AGENT_ACK_DEADLINE;
  ASSERT_TRUE(clock_.wait_for_timers([&] { return clock_.next_deadline() == ack_due; }))
      << "the acknowledgement's deadline was never set";
  clock_.advance(1999ms);
  settle();
  EXPECT_TRUE(quiet.still_open());
  clock_.advance(1ms);
  settle();
  EXPECT_TRUE(quiet.closed());
  EXPECT_TRUE(parsed(ask(FriendsCommand{}))["ok"].get<bool>());
}

TEST_F(AgentServiceTest, ConnectAndCloseStormLeavesItAnswering) {
  start();
  for (int i = 0; i < 1000; ++i) Client gone(name());
  EXPECT_TRUE(parsed(ask(FriendsCommand{}))["ok"].get<bool>());
}

TEST_F(AgentServiceTest, ClosingAnswersEveryCommandWithTheClosingMessage) {
  // A connection accepted before the closing token fired answers "Ostrel is closing.".
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  SessionSecret secret;
  core_->closing.cancel();
  runtime::Semaphore permits(1);
  auto handler = [&]() -> runtime::Task<void> {
    const auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor, asio::local::stream_protocol(), pair[0]);
    co_await handle_agent_connection(transport::LocalStream(std::move(socket)), *permits.try_acquire(), core_,
                                     secret);
  };
  std::string got(256, '\0');
  ssize_t n = 0;
  std::thread client([&] {
    const auto frame = *encode_frame(R"("Friends")");
    (void)::send(pair[1], secret.data(), secret.size(), MSG_NOSIGNAL);
    (void)::send(pair[1], frame.data(), frame.size(), MSG_NOSIGNAL);
    n = ::recv(pair[1], got.data(), got.size(), 0);
    ::close(pair[1]);  // the end of the stream stands in for the acknowledgement
  });
  auto served = rt_->block_on(handler());
  client.join();
  ASSERT_GT(n, 4);
  EXPECT_EQ(got.substr(4, static_cast<std::size_t>(n) - 4), R"({"error":"Ostrel is closing.","ok":false})");
  EXPECT_TRUE(served);
}

TEST(AgentPath, AbsoluteNamesOnly) {
  for (const char* good : {"/a", "/a/b.txt", "/a/b/", "/a/..b", "/.hidden"}) {
    EXPECT_TRUE(check_agent_path(good)) << good;
  }
  for (const char* bad : {"a.txt", "./a", "/", "//", "/a/..", "/a/.", "", "~/a"}) {
    auto checked = check_agent_path(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error().message, "Use an absolute file or folder path.");
  }
}

TEST(AgentPhase, TextsFollowThePhaseOrder) {
  const char* names[] = {"queued", "waiting", "incoming", "sending", "receiving",
                         "saving", "done",    "failed",   "declined", "cancelled"};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(phase_text(static_cast<model::Phase>(i)), names[i]);
}

}  // namespace
}  // namespace ostrel::agent
