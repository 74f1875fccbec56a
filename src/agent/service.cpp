#include "agent/service.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <iostream>
#include <optional>
#include <utility>
#include <vector>

#include "agent/frames.hpp"
#include "base/fs.hpp"
#include "base/random.hpp"
#include "model/helpers.hpp"
#include "model/peer_link.hpp"
#include "model/profile.hpp"
#include "net/queue_send.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::agent {
namespace {

runtime::Clock& clock_of(model::Core& core) { return *core.lock()->clock; }

// An object with room for `members` members. The members' keys are const, so an object that
// grows copies every member, values and all, instead of moving it: a reply that gained its "ok"
// after its rows would copy every row.
json::Json object_with_room(std::size_t members) {
  json::Json object = json::Json::object();
  object.get_ref<json::Json::object_t&>().reserve(members);
  return object;
}

Session new_session() {
  std::array<std::uint8_t, SECRET_SIZE> bytes{};
  base::random_bytes(bytes);
  Session session{model::random_id(), SessionSecret(bytes)};
  crypto::wipe(bytes);
  return session;
}

runtime::Task<Status> publish_session(const std::filesystem::path& data_dir, const Session& session) {
  auto text = write_session(session);
  if (!text) co_return fail(std::move(text.error()));
  auto write = [dir = data_dir, bytes = std::move(*text)]() mutable {
    auto written = base::write_atomic(dir, SESSION_FILE, as_bytes(bytes));
    crypto::wipe({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    return written;
  };
  auto written = co_await runtime::spawn_blocking(std::move(write));
  co_return written;
}

// A failed accept concerns one client (it hung up, or a descriptor or some memory was missing
// for a moment): skip it. Only running out of resources earns a pause, so the loop cannot spin.
bool wants_backoff(const Error& error) {
  return error.code == EMFILE || error.code == ENFILE || error.code == ENOBUFS || error.code == ENOMEM;
}

// Accepts and hands out clients until the task is cancelled. The backoff is a plain sleep: the
// caller's select ends it with the rest when the closing token fires.
runtime::Task<void> accept_clients(std::shared_ptr<model::Core> core, transport::LocalListener& listener,
                                   SessionSecret secret) {
  runtime::Semaphore permits(AGENT_CONNECTIONS);
  const runtime::Executor executor = co_await asio::this_coro::executor;
  const uid_t own_uid = ::geteuid();
  for (;;) {
    auto client = co_await listener.accept();
    if (!client) {
      if (wants_backoff(client.error())) co_await runtime::sleep(clock_of(*core), ACCEPT_BACKOFF);
      continue;
    }
    auto uid = client->peer_uid();
    if (!uid || *uid != own_uid) {
      client->close();
      continue;
    }
    auto permit = permits.try_acquire();
    if (!permit) {
      client->close();
      continue;
    }
    runtime::spawn_detached(executor,
                            handle_agent_connection(std::move(*client), std::move(*permit), core, secret),
                            [](const Error&) {});  // a connection's failures end it and go nowhere
  }
}

// One select for the life of the service rather than one per client: the closing token cancels
// the pending accept (or backoff) and the loop with it.
runtime::Task<void> accept_loop(std::shared_ptr<model::Core> core, transport::LocalListener listener,
                                SessionSecret secret) {
  const runtime::CancellationToken closing = core->closing;
  (void)co_await runtime::select_biased(closing.cancelled(), accept_clients(std::move(core), listener, std::move(secret)));
}

// The deadline of a connection's current step. When it passes, the connection is closed, so the
// step's read or write, and any later one, fails at once. One callback timer serves every step;
// a timeout task per step would spawn two branches and throw into the loser each time.
class StepDeadline {
 public:
  StepDeadline(runtime::Clock& clock, const runtime::Executor& executor, transport::LocalStream& stream)
      : clock_(clock), timer_(clock.make_timer(executor)), state_(std::make_shared<State>(&stream)) {}
  ~StepDeadline() { stop(); }
  StepDeadline(const StepDeadline&) = delete;
  StepDeadline& operator=(const StepDeadline&) = delete;

  void start(runtime::Clock::duration step) {
    state_->due = clock_.now() + step;
    state_->armed = true;
    timer_->arm(state_->due, [state = state_, &clock = clock_] {
      // The callback of an earlier arming may still arrive: only the current deadline counts.
      if (!state->armed || clock.now() < state->due) return;
      state->armed = false;
      state->stream->close();
    });
  }
  void stop() {
    state_->armed = false;
    timer_->cancel();
  }

 private:
  // Shared with the callbacks, which may outlive the connection; they touch the stream only
  // while armed, and everything runs on the connection's strand.
  struct State {
    explicit State(transport::LocalStream* s) : stream(s) {}
    transport::LocalStream* stream;
    runtime::Clock::time_point due{};
    bool armed = false;
  };
  runtime::Clock& clock_;
  std::unique_ptr<runtime::ClockTimer> timer_;
  std::shared_ptr<State> state_;
};

runtime::Task<Result<json::Json>> run_send(std::shared_ptr<model::Core> core, SendCommand send) {
  auto peer = resolve_friend(*core, send.to);
  if (!peer) co_return fail(std::move(peer.error()));
  if (send.paths.empty()) co_return fail(std::string(NO_FILES));
  for (const auto& path : send.paths) {
    if (auto checked = check_agent_path(path); !checked) co_return fail(std::move(checked.error()));
  }
  std::optional<model::AgentRequest> request;
  if (send.request) {
    if (auto checked = check_request_id(*send.request); !checked) co_return fail(std::move(checked.error()));
    auto fingerprint = request_fingerprint(*peer, send.paths);
    if (!fingerprint) co_return fail(std::move(fingerprint.error()));
    request = model::AgentRequest{*send.request, std::move(*fingerprint)};
  }
  std::vector<std::filesystem::path> paths(send.paths.begin(), send.paths.end());
  net::SendRequest queued{*peer, std::move(paths), "", 12, std::move(request)};
  auto id = co_await net::queue_send(core, std::move(queued));
  if (!id) co_return fail(std::move(id.error()));
  co_return agent_status(*core, *id);
}

runtime::Task<void> open_and_serve(std::shared_ptr<model::Core> core, std::filesystem::path data_dir) {
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto opened = co_await open_agent_session(executor, std::move(data_dir));
  if (!opened) {
    std::cerr << AGENT_UNAVAILABLE << opened.error().describe() << '\n';
    co_return;
  }
  co_await serve_agent(std::move(core), std::move(*opened));
}

}  // namespace

void start_agent(const runtime::Executor& executor, std::shared_ptr<model::Core> core,
                 std::filesystem::path data_dir) {
  runtime::spawn_detached(executor, open_and_serve(std::move(core), std::move(data_dir)), [](const Error& error) {
    std::cerr << AGENT_UNAVAILABLE << error.describe() << '\n';
  });
}

runtime::Task<Result<AgentSession>> open_agent_session(runtime::Executor executor, std::filesystem::path data_dir) {
  Session session = new_session();
  auto listener = transport::LocalListener::bind(executor, socket_name(session.endpoint));
  if (!listener) co_return fail(std::move(listener.error()));
  // Written only once the socket listens, so a client that reads the new file finds it there.
  if (auto published = co_await publish_session(data_dir, session); !published) {
    co_return fail(std::move(published.error()));
  }
  co_return AgentSession{std::move(*listener), std::move(session)};
}

runtime::Task<void> serve_agent(std::shared_ptr<model::Core> core, AgentSession opened) {
  co_await accept_loop(std::move(core), std::move(opened.listener), std::move(opened.session.secret));
}

runtime::Task<void> handle_agent_connection(transport::LocalStream stream, runtime::Permit permit,
                                            std::shared_ptr<model::Core> core, SessionSecret secret) {
  // The timer's callbacks run on this task's strand, between its steps, never during one.
  const runtime::Executor executor = co_await asio::this_coro::executor;
  StepDeadline deadline(clock_of(*core), executor, stream);
  deadline.start(AGENT_READ_DEADLINE);
  auto command = co_await receive_agent_command(stream, secret);
  deadline.stop();
  secret.clear();
  if (!command) {
    stream.close();
    co_return;
  }
  Result<std::string> body;
  if (core->closing.is_cancelled()) {
    body = reply_body(agent_reply(fail(std::string(model::CLOSING_MESSAGE))));
  } else {
    body = co_await run_agent_command(core, std::move(*command));
  }
  if (!body) {
    stream.close();
    co_return;
  }
  deadline.start(AGENT_REPLY_DEADLINE);
  auto sent = co_await send_agent_reply(stream, *body);
  if (sent) {
    // Whatever comes (the byte, the end, nothing within the deadline), the connection is done.
    deadline.start(AGENT_ACK_DEADLINE);
    std::array<std::uint8_t, 1> ack{};
    (void)co_await stream.read_some(ack);
  }
  deadline.stop();
  stream.close();
  permit.release();
}

runtime::Task<Result<Command>> receive_agent_command(transport::LocalStream& stream, const SessionSecret& secret) {
  SessionSecret presented;
  if (auto read = co_await stream.read_exact(presented.mutable_view()); !read) co_return fail(std::move(read.error()));
  if (!(presented == secret)) co_return fail(std::string(UNRECOGNIZED_CLIENT));
  auto body = co_await read_frame(stream);
  if (!body) co_return fail(std::move(body.error()));
  co_return read_command(*body);
}

runtime::Task<Status> send_agent_reply(transport::LocalStream& stream, std::string_view body) {
  auto written = co_await write_frame(stream, body);
  co_return written;
}

runtime::Task<Result<std::string>> run_agent_command(std::shared_ptr<model::Core> core, Command command) {
  if (std::holds_alternative<FriendsCommand>(command)) co_return agent_friends(*core);
  Result<json::Json> result;
  if (std::holds_alternative<TransfersCommand>(command)) {
    result = agent_transfers(*core);
  } else if (const auto* status = std::get_if<StatusCommand>(&command)) {
    result = agent_status(*core, status->id);
  } else {
    result = co_await run_send(std::move(core), std::get<SendCommand>(std::move(command)));
  }
  co_return reply_body(agent_reply(std::move(result)));
}

Result<std::string> agent_friends(model::Core& core) {
  // Written straight to text, keys in byte order: the list scripts ask for most, where building
  // a value of a hundred rows first and writing it out took longer than the rest of the round
  // trip.
  std::string body = R"({"friends":[)";
  {
    auto state = core.lock();
    body.reserve(64 + state->profile.contacts.size() * 128);
    bool first = true;
    for (const auto& [id, contact] : state->profile.contacts) {  // ascending id bytes
      if (contact.status != model::ContactStatus::Friend) continue;
      body += first ? R"({"id":")" : R"(,{"id":")";
      first = false;
      body += id.to_text();
      body += R"(","name":)";
      if (auto written = append_json_string(body, contact.name); !written) return fail(std::move(written.error()));
      body += model::friend_link(*state, id) != nullptr ? R"(,"online":true})" : R"(,"online":false})";
    }
  }
  body += R"(],"ok":true,"version":")";
  body += AGENT_VERSION;
  body += R"("})";
  if (body.size() > AGENT_FRAME_LIMIT) return fail(std::string(FRAME_TOO_LARGE));
  return body;
}

json::Json agent_transfers(model::Core& core) {
  json::Json rows = json::Json::array();
  {
    auto state = core.lock();
    for (auto job = state->jobs.rbegin(); job != state->jobs.rend(); ++job) {
      if (!job->view.incoming) rows.push_back(agent_transfer_row(*job));
    }
  }
  json::Json reply = object_with_room(2);
  reply["ok"] = true;
  reply["transfers"] = std::move(rows);
  return reply;
}

Result<json::Json> agent_status(model::Core& core, std::string_view id) {
  json::Json row;
  {
    auto state = core.lock();
    for (const auto& job : state->jobs) {
      if (!job.view.incoming && job.id() == id) {
        row = agent_transfer_row(job);
        break;
      }
    }
  }
  if (row.is_null()) return fail(std::string(UNKNOWN_TRANSFER));
  json::Json reply = object_with_room(2);
  reply["ok"] = true;
  reply["transfer"] = std::move(row);
  return reply;
}

Result<model::EndpointId> resolve_friend(model::Core& core, const Target& target) {
  auto state = core.lock();
  const auto& contacts = state->profile.contacts;
  if (const auto* by_id = std::get_if<TargetId>(&target)) {
    auto found = contacts.find(by_id->id);
    if (found == contacts.end() || found->second.status != model::ContactStatus::Friend) {
      return fail(std::string(NOT_A_FRIEND));
    }
    return by_id->id;
  }
  const std::string& name = std::get<TargetName>(target).name;
  std::optional<model::EndpointId> match;
  for (const auto& [id, contact] : contacts) {
    if (contact.status != model::ContactStatus::Friend || contact.name != name) continue;
    if (match) return fail(std::string(AMBIGUOUS_FRIEND));
    match = id;
  }
  if (!match) return fail(std::string(NO_FRIEND_MATCH));
  return *match;
}

Status check_agent_path(std::string_view path) {
  if (!path.starts_with('/')) return fail(std::string(NOT_ABSOLUTE));
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const std::string_view last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return fail(std::string(NOT_ABSOLUTE));
  return {};
}

json::Json agent_transfer_row(const model::Job& job) {
  const model::JobView& view = job.view;
  json::Json row = object_with_room(11);
  row["error"] = view.error ? json::Json(*view.error) : json::Json(nullptr);
  row["finished"] = view.finished ? json::Json(*view.finished) : json::Json(nullptr);
  row["firstName"] = view.names.empty() ? json::Json(nullptr) : json::Json(view.names[0]);
  row["id"] = view.id;
  row["items"] = view.items;
  row["name"] = view.name;
  row["peer"] = view.peer;
  row["phase"] = phase_text(view.phase);
  row["progress"] = view.progress;
  row["requestId"] = job.agent ? json::Json(job.agent->key) : json::Json(nullptr);
  row["size"] = view.size;
  return row;
}

std::string_view phase_text(model::Phase phase) { return model::phase_name(phase); }

}  // namespace ostrel::agent
