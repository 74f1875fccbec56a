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

runtime::Task<Result<transport::LocalStream>> next_client(transport::LocalListener& listener,
                                                          const runtime::CancellationToken& closing) {
  auto won = co_await runtime::select_random(listener.accept(), closing.cancelled());
  if (won.index == 1) co_return fail("closing", ErrorKind::Cancelled);
  co_return std::move(won.template get<0>());
}

runtime::Task<void> accept_loop(std::shared_ptr<model::Core> core, transport::LocalListener listener,
                                SessionSecret secret) {
  runtime::Semaphore permits(AGENT_CONNECTIONS);
  const runtime::Executor executor = co_await asio::this_coro::executor;
  const uid_t own_uid = ::geteuid();
  for (;;) {
    auto client = co_await next_client(listener, core->closing);
    if (!client) {
      if (client.error().is(ErrorKind::Cancelled)) co_return;
      if (wants_backoff(client.error())) {
        co_await runtime::sleep_or_shutdown(clock_of(*core), core->closing, ACCEPT_BACKOFF);
      }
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

}  // namespace

void start_agent(const runtime::Executor& executor, std::shared_ptr<model::Core> core,
                 std::filesystem::path data_dir) {
  runtime::spawn_detached(executor, serve_agent(std::move(core), std::move(data_dir)), [](const Error& error) {
    std::cerr << AGENT_UNAVAILABLE << error.describe() << '\n';
  });
}

runtime::Task<void> serve_agent(std::shared_ptr<model::Core> core, std::filesystem::path data_dir) {
  Session session = new_session();
  const runtime::Executor executor = co_await asio::this_coro::executor;
  auto listener = transport::LocalListener::bind(executor, socket_name(session.endpoint));
  if (!listener) {
    std::cerr << AGENT_UNAVAILABLE << listener.error().describe() << '\n';
    co_return;
  }
  // Written only once the socket listens, so a client that reads the new file finds it there.
  if (auto published = co_await publish_session(data_dir, session); !published) {
    std::cerr << AGENT_UNAVAILABLE << published.error().describe() << '\n';
    co_return;
  }
  co_await accept_loop(std::move(core), std::move(*listener), std::move(session.secret));
}

runtime::Task<void> handle_agent_connection(transport::LocalStream stream, runtime::Permit permit,
                                            std::shared_ptr<model::Core> core, SessionSecret secret) {
  runtime::Clock& clock = clock_of(*core);
  auto command = co_await runtime::timeout(clock, AGENT_READ_DEADLINE, receive_agent_command(stream, secret));
  secret.clear();
  if (!command) {
    stream.close();
    co_return;
  }
  Result<json::Json> result = fail(std::string(model::CLOSING_MESSAGE));
  if (!core->closing.is_cancelled()) result = co_await run_agent_command(core, std::move(*command));
  const json::Json reply = agent_reply(result);
  auto sent = co_await runtime::timeout(clock, AGENT_REPLY_DEADLINE, send_agent_reply(stream, reply));
  if (sent) {
    // Whatever comes (the byte, the end, nothing within the deadline), the connection is done.
    std::array<std::uint8_t, 1> ack{};
    (void)co_await runtime::timeout(clock, AGENT_ACK_DEADLINE, stream.read_some(ack));
  }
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

runtime::Task<Status> send_agent_reply(transport::LocalStream& stream, const json::Json& reply) {
  auto body = reply_body(reply);
  if (!body) co_return fail(std::move(body.error()));
  auto written = co_await write_frame(stream, *body);
  co_return written;
}

runtime::Task<Result<json::Json>> run_agent_command(std::shared_ptr<model::Core> core, Command command) {
  if (std::holds_alternative<FriendsCommand>(command)) co_return agent_friends(*core);
  if (std::holds_alternative<TransfersCommand>(command)) co_return agent_transfers(*core);
  if (const auto* status = std::get_if<StatusCommand>(&command)) co_return agent_status(*core, status->id);
  auto sent = co_await run_send(std::move(core), std::get<SendCommand>(std::move(command)));
  co_return sent;
}

json::Json agent_friends(model::Core& core) {
  json::Json rows = json::Json::array();
  {
    auto state = core.lock();
    for (const auto& [id, contact] : state->profile.contacts) {  // ascending id bytes
      if (contact.status != model::ContactStatus::Friend) continue;
      json::Json row = json::Json::object();
      row["id"] = id.to_text();
      row["name"] = contact.name;
      row["online"] = model::friend_link(*state, id) != nullptr;
      rows.push_back(std::move(row));
    }
  }
  json::Json reply = json::Json::object();
  reply["friends"] = std::move(rows);
  reply["ok"] = true;
  reply["version"] = AGENT_VERSION;
  return reply;
}

json::Json agent_transfers(model::Core& core) {
  json::Json rows = json::Json::array();
  {
    auto state = core.lock();
    for (auto job = state->jobs.rbegin(); job != state->jobs.rend(); ++job) {
      if (!job->view.incoming) rows.push_back(agent_transfer_row(*job));
    }
  }
  json::Json reply = json::Json::object();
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
  json::Json reply = json::Json::object();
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
  json::Json row = json::Json::object();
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
