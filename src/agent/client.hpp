#pragma once
// The agent's command-line client: `ostrel --agent ...` reads its arguments, finds this user's
// running application through agent.json, makes one exchange with its agent service and prints
// the reply as one line of key-sorted JSON. Exit code 0 only when the reply's "ok" is true.
//
// Nothing of the application starts on this road (no GTK, WebKit, D-Bus or Core): one
// single-threaded runtime, one connection, one command. Nothing is written to standard error.

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "agent/protocol.hpp"
#include "agent/transport/local_socket.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "runtime/clock.hpp"
#include "runtime/task.hpp"

namespace ostrel::agent {

inline constexpr std::chrono::seconds CONNECT_DEADLINE{3};
inline constexpr std::chrono::milliseconds BUSY_RETRY{20};
inline constexpr std::chrono::seconds EXCHANGE_DEADLINE{60};

inline constexpr std::string_view OPEN_THE_APP = "Open the updated Ostrel tray app first.";
inline constexpr std::string_view TIMED_OUT = "Agent timed out. Check transfers before retrying.";
inline constexpr std::string_view INVALID_FRIEND_ID = "Invalid friend ID.";
inline constexpr std::string_view INVALID_ARGUMENT = "Invalid Unicode argument.";
inline constexpr std::string_view MISSING_DATA_DIR = "Missing app data directory.";
inline constexpr std::string_view APP_IDENTIFIER = "app.emberquail.desktop";

// The arguments after "--agent" asked for the help reply.
struct HelpRequest {};
using ClientRequest = std::variant<HelpRequest, Command>;

// The command line after "--agent", word for word (case matters). Fails with the usage line, the
// friend id parser's reason behind INVALID_FRIEND_ID, or the no-file message.
Result<ClientRequest> parse_agent_args(const std::vector<std::string>& args);
// {"ok":true,"usage":...,"version":"1.0.0"}, made without reading anything.
json::Json help_reply();

// The data folder the application uses ($XDG_DATA_HOME when absolute, else $HOME/.local/share),
// else the password database's home directory + .local/share; then the application's folder.
// None of them: MISSING_DATA_DIR.
Result<std::filesystem::path> agent_data_dir();

// Reads the session, connects within 3 s and exchanges within 60 s.
runtime::Task<Result<json::Json>> agent_request(runtime::Clock& clock, std::filesystem::path data_dir,
                                                Command command);
// Connects to the session's socket, trying again every 20 ms while the service's queue is full;
// no listener there fails at once. The caller bounds the retries.
runtime::Task<Result<transport::LocalStream>> connect_agent_pipe(runtime::Clock& clock, std::string endpoint);
// The secret, the command frame, the reply frame (any JSON value), then the acknowledgement.
runtime::Task<Result<json::Json>> agent_exchange(transport::LocalStream& stream, const SessionSecret& secret,
                                                 const Command& command);

// The whole client over the arguments after "--agent": prints one line, returns 0 or 1.
int agent_main(const std::vector<std::string>& args);

}  // namespace ostrel::agent
