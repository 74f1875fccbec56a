// libFuzzer target: what the agent reads from a local client or from agent.json: a command
// frame's body and a session file. What reads must be written again and read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/protocol.hpp"

namespace agent = ostrel::agent;
namespace json = ostrel::json;

namespace {

bool same(const agent::Command& a, const agent::Command& b) {
  auto text_a = json::dump_compact(agent::write_command(a));
  auto text_b = json::dump_compact(agent::write_command(b));
  return text_a && text_b && *text_a == *text_b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto command = agent::read_command(text)) {
    auto written = json::dump_compact(agent::write_command(*command));
    if (!written) std::abort();
    auto again = agent::read_command(*written);
    if (!again || !same(*again, *command)) std::abort();
  }
  if (auto session = agent::read_session(text)) {
    auto written = agent::write_session(*session);
    if (!written) std::abort();
    auto again = agent::read_session(*written);
    if (!again || again->endpoint != session->endpoint || !(again->secret == session->secret)) std::abort();
  }
  return 0;
}
