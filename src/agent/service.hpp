#pragma once
// The agent service: the running application's answer to scripts of the same user. Each start
// publishes a new session (a socket name and a secret) in agent.json, listens on that abstract
// Unix socket, and answers each connection with one reply: the friends, the outgoing transfers,
// one transfer, or a send queued through net::queue_send.
//
// One connection, in order: the client's user id is checked (another user's client is closed
// at once), the 32 secret bytes and the command frame are read within 5 s, the command runs,
// the reply frame is written within 5 s, and the service waits up to 2 s for the client's
// acknowledgement byte before it closes. Any failed read or write closes without a reply. At
// most 8 connections are served at once; a ninth is closed before anything is read.
//
// The tasks run on the application's executor and never block it; the main lock is held for
// one listing or lookup at a time, never across a wait.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/protocol.hpp"
#include "agent/transport/local_socket.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace ostrel::agent {

inline constexpr std::size_t AGENT_CONNECTIONS = 8;
inline constexpr std::chrono::seconds AGENT_READ_DEADLINE{5};
inline constexpr std::chrono::seconds AGENT_REPLY_DEADLINE{5};
inline constexpr std::chrono::seconds AGENT_ACK_DEADLINE{2};
// After an accept failed for want of descriptors or memory, before the next one.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF{100};

inline constexpr std::string_view AGENT_UNAVAILABLE = "Ostrel agent unavailable: ";
inline constexpr std::string_view UNRECOGNIZED_CLIENT = "Unrecognized client.";
inline constexpr std::string_view UNKNOWN_TRANSFER = "Unknown outgoing transfer.";
inline constexpr std::string_view NOT_A_FRIEND = "This person isn't in your friends list.";
inline constexpr std::string_view NO_FRIEND_MATCH = "No exact friend match. Run --agent friends.";
inline constexpr std::string_view AMBIGUOUS_FRIEND = "Ambiguous friend name. Use --peer with a friend ID.";
inline constexpr std::string_view NOT_ABSOLUTE = "Use an absolute file or folder path.";

// A new session, ready for clients: its socket listening, and the session published.
struct AgentSession {
  transport::LocalListener listener;
  Session session;
};

// Spawns a task on `executor` that opens a session and serves it, and returns at once; the task
// is neither awaited nor tracked (it ends with Core's closing token). Its only failure output is
// AGENT_UNAVAILABLE and the error text on standard error; the application runs on without it.
void start_agent(const runtime::Executor& executor, std::shared_ptr<model::Core> core,
                 std::filesystem::path data_dir);

// Listens on a new session's socket on `executor`, then writes the session to agent.json in
// `data_dir` (only then, so that a client that reads the new file finds the socket there).
runtime::Task<Result<AgentSession>> open_agent_session(runtime::Executor executor, std::filesystem::path data_dir);

// Answers the clients of `opened` until Core's closing token fires.
runtime::Task<void> serve_agent(std::shared_ptr<model::Core> core, AgentSession opened);

// One connection, from the secret to the close; `permit` is released when it returns.
runtime::Task<void> handle_agent_connection(transport::LocalStream stream, runtime::Permit permit,
                                            std::shared_ptr<model::Core> core, SessionSecret secret);

// The 32 secret bytes (compared in constant time), then the command frame.
runtime::Task<Result<Command>> receive_agent_command(transport::LocalStream& stream, const SessionSecret& secret);
runtime::Task<Status> send_agent_reply(transport::LocalStream& stream, std::string_view body);

// A command's reply body: its value, or its failure as {"error":…,"ok":false}, keys in byte
// order. Fails only when no body can be written (past the frame limit); the connection then
// closes without a reply.
runtime::Task<Result<std::string>> run_agent_command(std::shared_ptr<model::Core> core, Command command);

// Each takes the main lock itself. The friends reply comes as its body.
Result<std::string> agent_friends(model::Core& core);
json::Json agent_transfers(model::Core& core);
Result<json::Json> agent_status(model::Core& core, std::string_view id);
Result<model::EndpointId> resolve_friend(model::Core& core, const Target& target);

// An absolute path whose last component (a trailing "/" ignored) is a name, not "." or "..".
Status check_agent_path(std::string_view path);
json::Json agent_transfer_row(const model::Job& job);
std::string_view phase_text(model::Phase phase);

}  // namespace ostrel::agent
