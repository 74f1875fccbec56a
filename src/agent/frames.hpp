#pragma once
// Frames on an agent connection, for both sides: the 4-byte big-endian length, checked against
// AGENT_FRAME_LIMIT before anything is allocated or written, then the body.

#include <string>
#include <string_view>

#include "agent/transport/local_socket.hpp"
#include "base/error.hpp"
#include "runtime/task.hpp"

namespace ostrel::agent {

runtime::Task<Result<std::string>> read_frame(transport::LocalStream& stream);
runtime::Task<Status> write_frame(transport::LocalStream& stream, std::string_view body);

}  // namespace ostrel::agent
