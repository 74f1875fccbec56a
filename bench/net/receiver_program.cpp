/*
 * Runs the receiving installation as a program steered by text lines on descriptor 3. After saving
 * the friendship and starting its side it announces its id, port and folder, then loops: take at
 * most one command, look at the jobs, report what changed. Commands and job reports share the
 * channel and are written from this one loop. The loop ends when the channel closes, which is how
 * the parent stops it.
 */
#include "receiver_program.hpp"

#include <sys/prctl.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "line_channel.hpp"
#include "model/jobs.hpp"
#include "road_side.hpp"
#include "support/two_installations.hpp"
#include "usage.hpp"

namespace ostrel::bench {
namespace {

using namespace std::chrono_literals;

// How often the receiver looks at its jobs: what the one-process road polled at.
constexpr auto TICK = 2ms;

// Remembers what it has reported, so that each look at the job table yields only changes. An
// accepted job enters paused_ and leaves it when its end is seen; answered_ keeps its id for good.
class Receiver {
 public:
  Receiver(LineChannel& channel, const model::EndpointId& sender) : channel_(channel), sender_(sender) {}

  int run() {
    if (!befriend(side_.side, "Bob", sender_, "Ann")) {
      std::cerr << "receiver: the friendship was not saved\n";
      return 1;
    }
    side_.start();
    // Returning closes the channel, so the parent's wait for "bound" ends early instead of running
    // to its limit.
    if (side_.port() == 0) return 1;
    channel_.send("bound " + side_.side.id.to_text() + " " + std::to_string(side_.port()) + " " +
                  side_.side.dir.path().string());
    while (!channel_.closed()) {
      // This wait also paces the loop: without commands the jobs are looked at about once per
      // TICK, and a command is handled as soon as it arrives.
      if (auto line = channel_.receive(TICK)) handle(*line);
      watch_jobs();
      if (watching_online_ && side_.side.shows_online(sender_)) {
        // One report per request; the next "watch-online" arms it again.
        watching_online_ = false;
        channel_.send("online");
      }
    }
    return 0;
  }

 private:
  void handle(std::string_view line) {
    const auto [word, rest] = split_word(line);
    if (word == "peer") {
      const auto port = static_cast<std::uint16_t>(std::stoul(std::string(rest)));
      side_.addresses->set(sender_, {asio::ip::make_address("127.0.0.1"), port});
    } else if (word == "watch-online") {
      watching_online_ = true;
    } else if (word == "mark") {
      reset_peak_memory();
      // Noted before the reply, so work the parent starts after reading "marked" is counted in
      // full.
      cpu_at_mark_ = cpu_seconds();
      channel_.send("marked");
    } else if (word == "usage") {
      // CPU time is a difference: 1.5 seconds at the mark and 4.0 now report 2.5.
      channel_.send("usage " + std::to_string(cpu_seconds() - cpu_at_mark_) + " " + std::to_string(peak_memory_mib()));
    } else if (word == "describe") {
      channel_.send("about " + describe_job(side_.side, std::string(rest)));
    } else {
      std::cerr << "receiver: unknown command: " << line << "\n";
    }
  }

  // Accepts the offers that showed, and reports the accepted jobs that paused, went on or ended.
  void watch_jobs() {
    // Filled under the lock and worked through after its release, because ended_line takes the
    // same lock itself and sending may block.
    std::vector<std::string> offers, ended, lines;
    {
      auto state = side_.side.core->lock();
      for (const auto& job : state->jobs) {
        if (job.phase() == model::Phase::Incoming) {
          if (!answered_.contains(job.id())) offers.push_back(job.id());
          continue;
        }
        auto watched = paused_.find(job.id());
        // Jobs not accepted here, or already reported as ended, are not in the map.
        if (watched == paused_.end()) continue;
        if (!job.active()) {
          ended.push_back(job.id());
          paused_.erase(watched);
        } else if (job.view.paused != watched->second) {
          watched->second = job.view.paused;
          lines.push_back("paused " + job.id() + (job.view.paused ? " 1" : " 0"));
        }
      }
    }
    for (const std::string& id : offers) {
      // Noted before the answer, so an offer that could not be accepted is reported once and not
      // tried again on the next tick.
      answered_.insert(id);
      if (Status accepted = model::answer_offer(*side_.side.core, id, true); !accepted) {
        lines.push_back("refused " + id + " answer_offer: " + accepted.error().describe());
        continue;
      }
      // Only from here on is the job watched, so its "offer" line precedes its pause and end
      // lines. Starting at false means a job that is already paused is reported on the next look.
      paused_[id] = false;
      lines.push_back("offer " + id);
    }
    for (const std::string& id : ended) lines.push_back(ended_line(id));
    for (const std::string& line : lines) channel_.send(line);
  }

  std::string ended_line(const std::string& id) {
    {
      auto state = side_.side.core->lock();
      const model::Job* job = model::find_job(*state, id);
      // The job pointer is used only while the lock is held. A job that is done but has no path
      // falls through and is reported as failed.
      if (job->phase() == model::Phase::Done && job->view.path) return "done " + id + " " + job->view.path->string();
    }
    return "failed " + id + " " + describe_job(side_.side, id);
  }

  LineChannel& channel_;
  model::EndpointId sender_;
  // Each side on a runtime of its own with the program's thread counts, as two programs have.
  testing::LoopbackInstallation side_{"receiver", {0, 0, false}};
  std::set<std::string> answered_;
  std::map<std::string, bool> paused_;  // the accepted jobs still running: whether paused
  bool watching_online_ = false;
  double cpu_at_mark_ = 0;
};

}  // namespace

// The exit code is 2 for a sender id that does not parse, 1 when the receiver could not start, and
// 0 once the channel has closed.
int receiver_main(std::string_view sender, std::string_view home) {
  // Should the benchmark die, so does its receiver.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The installation's sandbox folder goes inside `home`, which the benchmark removes even when
  // it had to kill this program.
  setenv("TMPDIR", std::string(home).c_str(), 1);
  auto sender_id = model::parse_endpoint_id(sender);
  if (!sender_id) {
    std::cerr << "receiver: " << sender_id.error().describe() << "\n";
    return 2;
  }
  LineChannel channel(3);
  // The Receiver is a temporary, destroyed before the channel it refers to.
  return Receiver(channel, *sender_id).run();
}

}  // namespace ostrel::bench
