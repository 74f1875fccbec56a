/*
 * Turns the words after "--agent" into one command, carries it over the local socket and prints
 * the answer. agent_main drives it: parse_agent_args builds the request, agent_data_dir finds the
 * folder, and agent_request reads the session, connects and makes the exchange under two separate
 * deadlines. Errors travel back as Result values and become a JSON reply at the end, so a bad
 * argument and a refused connection are printed the same way. The command must be known to fit a
 * frame before the secret is written.
 */
#include "agent/client.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>

#include "agent/frames.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "desktop/known_folders.hpp"
#include <asio/this_coro.hpp>

#include "runtime/runtime.hpp"

namespace ostrel::agent {
namespace {

// agent.json is a line of about 150 bytes; anything near this is not a session.
constexpr std::uint64_t SESSION_FILE_CAP = 64 * 1024;

std::unexpected<Error> usage() { return fail(std::string(AGENT_USAGE)); }

// Walks the arguments by index, with args[0] being "send". For send --to ann --request-id r1 --
// a.txt, first goes 3, 5, 6 and the paths are {a.txt}. Without the file, first stops at the
// argument count and the result is NO_FILES. The request id is passed on as typed.
Result<ClientRequest> parse_send(const std::vector<std::string>& args) {
  if (args.size() < 3 || (args[1] != "--to" && args[1] != "--peer")) return usage();
  Target to = TargetName{args[2]};
  if (args[1] == "--peer") {
    auto id = model::parse_endpoint_id(args[2]);
    if (!id) return fail(Error(std::string(INVALID_FRIEND_ID)).with_cause(id.error().describe()));
    to = TargetId{*id};
  }
  std::optional<std::string> request;
  std::size_t first = 3;
  if (args.size() >= 5 && args[3] == "--request-id") {
    request = args[4];
    first = 5;
  }
  if (first < args.size() && args[first] == "--") ++first;  // the one place "--" separates
  if (first >= args.size()) return fail(std::string(NO_FILES));
  return Command{SendCommand{std::move(to), std::move(request), {args.begin() + static_cast<std::ptrdiff_t>(first), args.end()}}};
}

// Accepts exactly 22 characters from letters, digits, '-' and '_', so nothing else read from the
// session file can get into the socket name.
bool is_session_endpoint(std::string_view endpoint) {
  return endpoint.size() == 22 && std::ranges::all_of(endpoint, [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// The home directory the password database gives, for a client started without HOME.
std::optional<std::filesystem::path> password_home() {
  // The entry belongs to the C library and a later lookup may overwrite it, so the path is copied
  // out before returning. An empty or relative directory counts as none.
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(entry->pw_dir);
}

runtime::Task<Result<Session>> read_published_session(const std::filesystem::path& data_dir) {
  auto read = base::read_file_capped(data_dir / SESSION_FILE, SESSION_FILE_CAP);
  if (!read) co_return fail(Error(std::string(OPEN_THE_APP)).with_cause(read.error().describe()));
  auto session = read_session(as_text(*read));
  if (!session) co_return fail(std::move(session.error()));
  // The text parsed, but an endpoint of the wrong form cannot name a socket, so it gets the same
  // message as an unreadable file.
  if (!is_session_endpoint(session->endpoint)) co_return fail(std::string(OPEN_THE_APP));
  co_return session;
}

}  // namespace

// Each form needs its exact number of words, so "friends x" falls through to the usage line. Only
// "send" takes a variable length and is checked in parse_send.
Result<ClientRequest> parse_agent_args(const std::vector<std::string>& args) {
  if (args.empty() || (args.size() == 1 && args[0] == "--help")) return HelpRequest{};
  if (args.size() == 1 && args[0] == "friends") return Command{FriendsCommand{}};
  if (args.size() == 1 && args[0] == "transfers") return Command{TransfersCommand{}};
  if (args.size() == 2 && args[0] == "status") return Command{StatusCommand{args[1]}};
  if (!args.empty() && args[0] == "send") return parse_send(args);
  return usage();
}

json::Json help_reply() {
  json::Json reply = json::Json::object();
  reply["ok"] = true;
  reply["usage"] = AGENT_USAGE;
  reply["version"] = AGENT_VERSION;
  return reply;
}

Result<std::filesystem::path> agent_data_dir() {
  if (auto data = desktop::data_home()) return *data / APP_IDENTIFIER;
  if (auto home = password_home()) return *home / ".local" / "share" / APP_IDENTIFIER;
  return fail(std::string(MISSING_DATA_DIR));
}

runtime::Task<Result<transport::LocalStream>> connect_agent_pipe(runtime::Clock& clock, std::string endpoint) {
  const std::string name = socket_name(endpoint);
  const runtime::Executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = transport::try_connect_local(executor, name);
    // Only EAGAIN is worth another try. A connection or any other error ends the loop, which has
    // no limit of its own and relies on the caller's timeout.
    if (stream || stream.error().code != EAGAIN) co_return stream;
    co_await runtime::sleep(clock, BUSY_RETRY);  // every slot of the service's queue is taken
  }
}

// Holds references across its suspensions, so the stream, secret and command must outlive the
// task; agent_request keeps all three in its own frame while it waits.
runtime::Task<Result<json::Json>> agent_exchange(transport::LocalStream& stream, const SessionSecret& secret,
                                                 const Command& command) {
  auto body = json::dump_compact(write_command(command));
  if (!body) co_return fail(std::move(body.error()));
  if (body->size() > AGENT_FRAME_LIMIT) co_return fail(std::string(FRAME_TOO_LARGE));  // before the secret goes out
  if (auto sent = co_await stream.write_all(secret.view()); !sent) co_return fail(std::move(sent.error()));
  if (auto sent = co_await write_frame(stream, *body); !sent) co_return fail(std::move(sent.error()));
  auto reply = co_await read_frame(stream);
  if (!reply) co_return fail(std::move(reply.error()));
  // Parsed before the acknowledgement, so a reply that is not valid JSON is never acknowledged.
  auto value = json::parse_strict(*reply);
  if (!value) co_return fail(std::move(value.error()));
  const std::array<std::uint8_t, 1> ack{1};
  (void)co_await stream.write_all(ack);  // the service closes either way
  co_return std::move(*value);
}

runtime::Task<Result<json::Json>> agent_request(runtime::Clock& clock, std::filesystem::path data_dir,
                                                Command command) {
  auto session = co_await read_published_session(data_dir);
  if (!session) co_return fail(std::move(session.error()));
  auto stream = co_await runtime::timeout(clock, CONNECT_DEADLINE, connect_agent_pipe(clock, session->endpoint));
  if (!stream) {
    // A connect timeout has no further cause to report; other failures keep theirs behind the same
    // message.
    if (stream.error().is(ErrorKind::Timeout)) co_return fail(std::string(OPEN_THE_APP));
    co_return fail(Error(std::string(OPEN_THE_APP)).with_cause(stream.error().describe()));
  }
  auto reply = co_await runtime::timeout(clock, EXCHANGE_DEADLINE, agent_exchange(*stream, session->secret, command));
  stream->close();
  // By now the command may already have reached the service, so this timeout gets its own message
  // instead of the one for a failed connection.
  if (!reply && reply.error().is(ErrorKind::Timeout)) co_return fail(std::string(TIMED_OUT));
  co_return reply;
}

int agent_main(const std::vector<std::string>& args) {
  // This error stands unless all the arguments pass the UTF-8 check below.
  Result<json::Json> result = fail(std::string(INVALID_ARGUMENT));
  if (std::ranges::all_of(args, [](const std::string& arg) { return base::is_valid_utf8(arg); })) {
    auto request = parse_agent_args(args);
    if (!request) {
      result = fail(std::move(request.error()));
    } else if (std::holds_alternative<HelpRequest>(*request)) {
      result = help_reply();
    } else if (auto data_dir = agent_data_dir(); !data_dir) {
      result = fail(std::move(data_dir.error()));
    } else {
      // Built only in this branch, so help and argument errors are answered without a runtime.
      runtime::Runtime runtime = runtime::Runtime::single_threaded(1);
      result = runtime.block_on(
          agent_request(runtime::real_clock(), std::move(*data_dir), std::get<Command>(std::move(*request))));
    }
  }
  json::Json printed = agent_reply(std::move(result));
  auto line = reply_body(printed);
  if (!line) {
    // A reply that cannot be written, for example one over the frame limit, is replaced by its
    // error. Assigning printed as well makes the exit code follow what is really printed.
    printed = agent_reply(fail(std::move(line.error())));
    line = reply_body(printed);
  }
  std::fwrite(line->data(), 1, line->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  const auto ok = printed.find("ok");
  // "ok" must be the boolean true: a reply with "ok":1, or with no "ok", exits with 1.
  return ok != printed.end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}

}  // namespace ostrel::agent
