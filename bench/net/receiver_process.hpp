#pragma once
// The benchmark's handle on the receiver's program (receiver_program.hpp): starts it, keeps what
// it reported, asks it for its usage, and ends it. Every wait reads the receiver's reports
// meanwhile, and ends early when the program ended. Called from one thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "line_channel.hpp"
#include "model/endpoint_id.hpp"
#include "support/sandbox.hpp"
#include "usage.hpp"

namespace ostrel::bench {

class ReceiverProcess {
 public:
  // Starts the receiver, a friend of `sender`, and waits until its endpoint is bound.
  static Result<std::unique_ptr<ReceiverProcess>> start(const model::EndpointId& sender);
  // Closes the channel and waits for the program to stop its endpoint; kills it when it does not
  // end in time. Then removes its folder.
  ~ReceiverProcess();
  ReceiverProcess(const ReceiverProcess&) = delete;
  ReceiverProcess& operator=(const ReceiverProcess&) = delete;

  const model::EndpointId& id() const { return id_; }
  std::uint16_t port() const { return port_; }
  // The installation's folder: its data/ and downloads/.
  const std::filesystem::path& folder() const { return folder_; }

  // Tells the receiver where the sender listens, as after each start of the sender's endpoint.
  Status sender_at(std::uint16_t port);
  // Waits until the receiver shows the sender online and `also` holds.
  bool wait_online(const std::function<bool()>& also, std::chrono::milliseconds limit);

  // Polls `condition` every few milliseconds, reading the receiver's reports meanwhile; false when
  // `limit` passed first or the program ended (trouble() tells).
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit);
  // The oldest offer it accepted that next_offer did not give yet, waiting at most `limit`.
  std::optional<std::string> next_offer(std::chrono::milliseconds limit);

  // How a job ended: done with the path it saved, or not, and why.
  struct Ending {
    bool done = false;
    std::string text;
  };
  // From what arrived so far, without waiting.
  std::optional<Ending> ending(const std::string& job);
  bool paused(const std::string& job);

  // Resets its peak memory and notes its CPU time; usage gives what it used since.
  Status mark();
  Result<Usage> usage();
  // What the receiver says of `job`, or why it does not answer.
  std::string describe(const std::string& job);
  // For a failure message: whether the program ended or still runs, the last offer it could not
  // accept, the end of its log.
  std::string trouble() const;

 private:
  ReceiverProcess() = default;
  void take(std::string_view line);
  void drain();  // takes the lines that arrived, without waiting
  Result<std::string> ask(const std::string& command);

  testing::Sandbox home_;
  pid_t pid_ = -1;
  std::optional<LineChannel> channel_;
  model::EndpointId id_;
  std::uint16_t port_ = 0;
  std::filesystem::path folder_;
  std::deque<std::string> offers_;
  std::map<std::string, Ending> endings_;
  std::map<std::string, bool> paused_;
  bool online_ = false;
  std::optional<std::string> answer_;
  std::string refused_;  // the last offer it could not accept
};

}  // namespace ostrel::bench
