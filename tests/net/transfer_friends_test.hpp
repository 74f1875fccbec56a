#pragma once
// Two installations that are already friends, for the transfer tests: one side lowered to an
// older capability level before the endpoint tasks start, and small helpers to send, answer and
// wait.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/queue_send.hpp"
#include "support/two_installations.hpp"

namespace ostrel::testing {

struct Friends {
  TwoInstallations two;

  // `level` caps the sender's side (A) when `lower_sender`, else the receiver's (B). With a
  // clock, both Cores use it. `start` false leaves both endpoint tasks to the test.
  Friends(int level, bool lower_sender, runtime::Clock* clock = nullptr, bool start = true) : two(clock) {
    befriend(two.a, two.b, "Ann", "Bob");
    befriend(two.b, two.a, "Bob", "Ann");
    (lower_sender ? two.a : two.b).core->lock()->hello_level = level;
    if (start) {
      two.start(two.a);
      two.start(two.b);
    }
  }

  Installation& a() { return two.a; }
  Installation& b() { return two.b; }

  // Both sides see the other online. Wakes both greeting loops first: the side that started
  // first had no address of the other for its first hellos.
  bool online(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    a().core->greet.notify_one();
    b().core->greet.notify_one();
    return TwoInstallations::wait_until([&] { return a().shows_online(b().id) && b().shows_online(a().id); }, limit);
  }

  // Queues a send of `paths` from A to B; gives A's job id.
  Result<std::string> send(std::vector<std::filesystem::path> paths, std::uint16_t hours = 12) {
    net::SendRequest request{b().id, std::move(paths), "", hours, std::nullopt};
    return two.run(net::queue_send(a().core, std::move(request)));
  }

  // The id of the newest job of B waiting for its user's answer, once there is one.
  std::optional<std::string> incoming(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::optional<std::string> found;
    TwoInstallations::wait_until(
        [&] {
          auto state = b().core->lock();
          for (auto it = state->jobs.rbegin(); it != state->jobs.rend(); ++it) {
            if (it->phase() == model::Phase::Incoming && !seen_.contains(it->id())) {
              found = it->id();
              seen_.insert(*found);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  static std::optional<model::JobView> view(Installation& side, const std::string& id) {
    auto state = side.core->lock();
    for (const auto& job : state->jobs) {
      if (job.id() == id) return job.view;
    }
    return std::nullopt;
  }

  // Both jobs finished.
  bool finished(const std::string& sent, const std::string& offer, std::chrono::milliseconds limit) {
    return TwoInstallations::wait_until(
        [&] {
          auto out = view(a(), sent);
          auto in = view(b(), offer);
          return out && in && !model::is_active(out->phase) && !model::is_active(in->phase);
        },
        limit);
  }

 private:
  // Named `own` (a hello carries the name) and a friend of `other`, named `name`.
  static void befriend(Installation& side, const Installation& other, const std::string& own, const std::string& name) {
    auto state = side.core->lock();
    state->profile.name = own;
    state->profile.contacts[other.id] = model::Contact{name, model::ContactStatus::Friend, std::nullopt};
  }

  std::set<std::string> seen_;
};

}  // namespace ostrel::testing
