/*
 * Starts the benchmark's own executable again as the receiver and talks to it over a socket pair.
 * Each line that is read goes through take, which sorts it into the queue, maps and flags that the
 * other methods look at. Reports may arrive between a command and its answer, so waiting means
 * reading lines until a condition holds. Only one command can await its answer at a time, because
 * answer_ holds a single line.
 */
#include "receiver_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "child_programs.hpp"
#include "receiver_program.hpp"

namespace ostrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto POLL = 2ms;
constexpr auto BIND_LIMIT = 30s;    // the start to the endpoint bound
constexpr auto ANSWER_LIMIT = 10s;  // a command to its answer
constexpr auto EXIT_LIMIT = 30s;    // the channel closed to the program ended

// Whether `pid` ended within `limit`; reaps it when it did.
bool ended_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Checked before the deadline, so a child that has already ended is reaped even when no time
    // is left.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
    if (Clock::now() >= deadline) return false;
    usleep(10'000);
  }
}

}  // namespace

Result<std::unique_ptr<ReceiverProcess>> ReceiverProcess::start(const model::EndpointId& sender) {
  std::unique_ptr<ReceiverProcess> process(new ReceiverProcess());
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return fail("socketpair failed");
  // Only the receiver's end crosses the exec; ours stays out of every other child program.
  fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  // From here the object owns this end, and each early return below closes it through the
  // destructor.
  process->channel_.emplace(ends[0]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  process->pid_ = spawn({self, std::string(RECEIVER_OPTION), sender.to_text(), process->home_.path().string()},
                        process->home_ / "log", {.channel = ends[1]});
  // The child has its own copy. If this one stayed open, the channel would not see the end of the
  // stream when the child ends.
  close(ends[1]);
  if (process->pid_ < 0) return fail("the receiver's program did not start");
  // The empty command sends nothing and waits for the line the receiver sends unasked once it is
  // bound.
  auto bound = process->ask("");
  if (!bound) return fail("the receiver was not bound: " + bound.error().describe());
  if (!bound->starts_with("bound ")) return fail("the receiver said: " + *bound);
  std::istringstream fields(bound->substr(6));
  std::string id;
  // The folder is the rest of the line, read with getline so that it may contain spaces. A port
  // that cannot be read leaves 0, which the check below turns into a failure.
  fields >> id >> process->port_ >> std::ws;
  std::string folder;
  std::getline(fields, folder);
  auto parsed = model::parse_endpoint_id(id);
  if (!parsed || process->port_ == 0 || folder.empty()) return fail("the receiver said: " + *bound);
  process->id_ = *parsed;
  process->folder_ = folder;
  return process;
}

ReceiverProcess::~ReceiverProcess() {
  // Closing the channel is what tells the receiver to end, so it has to come before the wait. The
  // members, home_ among them, are destroyed only after this body, when the program is gone.
  channel_.reset();
  if (pid_ > 0 && !ended_within(pid_, EXIT_LIMIT)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ReceiverProcess::take(std::string_view line) {
  const auto [word, rest] = split_word(line);
  // "failed x no space" gives the word "failed", the job "x" and the detail "no space".
  const auto [job, detail] = split_word(rest);
  if (word == "offer") {
    offers_.emplace_back(rest);
  } else if (word == "paused") {
    paused_[std::string(job)] = detail == "1";
  } else if (word == "refused") {
    refused_ = std::string(line);
  } else if (word == "done" || word == "failed") {
    endings_[std::string(job)] = Ending{word == "done", std::string(detail)};
  } else if (word == "online") {
    online_ = true;
  } else {
    answer_ = std::string(line);  // bound, or the answer to a command
  }
}

// A limit of 0 still gives lines that are buffered or ready to read, and the first miss ends the
// loop.
void ReceiverProcess::drain() {
  while (auto line = channel_->receive(0ms)) take(*line);
}

bool ReceiverProcess::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The condition comes before the time and channel checks, so one that already holds succeeds
  // even after the program ended.
  while (!condition()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || channel_->closed()) return false;
    // The wait is cut to POLL because the condition may depend on things that no line reports,
    // such as the sender's own state.
    if (auto line = channel_->receive(std::min(left, std::chrono::milliseconds(POLL)))) take(*line);
  }
  return true;
}

// Sends `command` (none: only waits) and waits for its answer.
Result<std::string> ReceiverProcess::ask(const std::string& command) {
  // An answer left from an earlier command would otherwise end the wait at once.
  answer_.reset();
  if (!command.empty() && !channel_->send(command)) return fail(trouble());
  if (!wait_until([&] { return answer_.has_value(); }, command.empty() ? BIND_LIMIT : ANSWER_LIMIT)) {
    return fail("the receiver did not answer " + (command.empty() ? std::string("its start") : command) + "; " +
                trouble());
  }
  return *answer_;
}

Status ReceiverProcess::sender_at(std::uint16_t port) {
  // The receiver does not answer this command, so there is nothing to wait for.
  if (!channel_->send("peer " + std::to_string(port))) return fail(trouble());
  return {};
}

bool ReceiverProcess::wait_online(const std::function<bool()>& also, std::chrono::milliseconds limit) {
  // Cleared before the command goes out, so the flag of an earlier wait does not count for this
  // one.
  online_ = false;
  if (!channel_->send("watch-online")) return false;
  return wait_until([&] { return online_ && also(); }, limit);
}

std::optional<std::string> ReceiverProcess::next_offer(std::chrono::milliseconds limit) {
  if (!wait_until([&] { return !offers_.empty(); }, limit)) return std::nullopt;
  std::string offer = offers_.front();
  offers_.pop_front();
  return offer;
}

std::optional<ReceiverProcess::Ending> ReceiverProcess::ending(const std::string& job) {
  // No wait runs here, so lines that have arrived are taken first. The ending stays in the map,
  // and asking again gives it again.
  drain();
  auto found = endings_.find(job);
  if (found == endings_.end()) return std::nullopt;
  return found->second;
}

bool ReceiverProcess::paused(const std::string& job) {
  drain();
  auto found = paused_.find(job);
  // A job with no pause report yet counts as running.
  return found != paused_.end() && found->second;
}

Status ReceiverProcess::mark() {
  auto answer = ask("mark");
  if (!answer) return std::unexpected(answer.error());
  return {};
}

Result<Usage> ReceiverProcess::usage() {
  auto answer = ask("usage");
  if (!answer) return std::unexpected(answer.error());
  std::istringstream fields(*answer);
  std::string word;
  Usage used;
  // A line with a missing or unreadable number fails in the extraction, one with another first
  // word in the comparison; both give the line back in the error.
  if (!(fields >> word >> used.cpu >> used.peak) || word != "usage") return fail("the receiver said: " + *answer);
  return used;
}

std::string ReceiverProcess::describe(const std::string& job) {
  auto answer = ask("describe " + job);
  // Drops the leading "about" and keeps the text after it.
  return answer ? std::string(split_word(*answer).second) : "receiver: no answer";
}

std::string ReceiverProcess::trouble() const {
  std::string why = channel_->closed() ? "the receiver's program ended" : "the receiver's program runs";
  if (!refused_.empty()) why += "; it said: " + refused_;
  const std::string log = last_lines(home_ / "log");
  return log.empty() ? why : why + "; its log: " + log;
}

}  // namespace ostrel::bench
