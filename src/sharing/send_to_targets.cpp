/*
 * Turns one target string into one or more transfers. A target with the group prefix is resolved
 * to its members, which are sorted, checked as a whole and sent to one by one, and the collected
 * ids end up in one batch record. Any other target is parsed as an endpoint id and sent to
 * directly. Both ways build their request with request_to and end in net::send_dropped.
 */
#include "sharing/send_to_targets.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "model/jobs.hpp"
#include "model/services.hpp"
#include "net/links.hpp"
#include "net/queue_send.hpp"

namespace ostrel::sharing {

namespace {

// The whole group against the limit and the friends list, before anything is sent. Holds the
// main lock for the check only.
Status check_group(model::Core& core, const model::Group& group) {
  auto state = core.lock();
  const auto active = static_cast<std::size_t>(
      std::ranges::count_if(state->jobs, [](const model::Job& job) { return job.active(); }));
  // Reaching the limit exactly is allowed: with two places left, a group of two passes and a group
  // of three is refused whole.
  if (active + group.members.size() > model::MAX_ACTIVE_JOBS) return fail(std::string(TOO_MANY_ACTIVE));
  for (const model::EndpointId& member : group.members) {
    if (!net::require_friend(state->profile, member)) return fail(std::string(net::NOT_A_FRIEND));
  }
  return {};
}

net::SendRequest request_to(const model::EndpointId& peer, std::vector<std::filesystem::path> paths,
                            std::string note) {
  return net::SendRequest{peer, std::move(paths), std::move(note), SEND_OFFER_HOURS, std::nullopt};
}

// How far a group send got before a member's send failed: the count stays plural.
std::string sent_to(std::size_t started, std::string_view failure) {
  return "Sent to " + std::to_string(started) + " friends. " + std::string(failure);
}

runtime::Task<Result<std::string>> send_to_group(std::shared_ptr<model::Core> core, std::string_view target,
                                                 std::vector<std::filesystem::path> paths, std::string note) {
  auto found = core->social->find_group(*core, target);
  if (!found) co_return std::unexpected(std::move(found.error()));
  model::Group group = std::move(*found);
  // Besides giving a clear message, this guarantees that ids.front() below has an element.
  if (group.members.empty()) co_return fail(std::string(EMPTY_GROUP));
  // The store keeps members ascending; the order of the sends and of the batch depends on it.
  std::ranges::sort(group.members, [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
  if (Status checked = check_group(*core, group); !checked) co_return std::unexpected(std::move(checked.error()));

  std::vector<std::string> ids;
  ids.reserve(group.members.size());
  for (const model::EndpointId& member : group.members) {
    // Paths and note are copied for each request, because the next member needs them again.
    auto sent = co_await net::send_dropped(core, request_to(member, paths, note));
    // The list holds only sends that succeeded, so a failure at the third member reports 2 and one
    // at the first member reports 0.
    if (!sent) co_return fail(sent_to(ids.size(), sent.error().message));
    ids.push_back(std::move(*sent));
  }
  // Copied out before the list is moved into the batch record.
  std::string first = ids.front();
  // The transfers have started by now; a failure here returns its error instead of the id and does
  // not undo them.
  if (Status recorded = core->social->record_batch(*core, group.name, std::move(ids)); !recorded) {
    co_return std::unexpected(std::move(recorded.error()));
  }
  co_return first;
}

}  // namespace

bool is_group_target(std::string_view target) { return target.starts_with(GROUP_PREFIX); }

runtime::Task<Result<std::string>> send_to_targets(std::shared_ptr<model::Core> core, std::string target,
                                                   std::vector<std::filesystem::path> paths, std::string note) {
  // This frame keeps `target` alive until the await ends, so the view passed on stays valid.
  if (is_group_target(target)) co_return co_await send_to_group(std::move(core), target, std::move(paths), std::move(note));
  auto peer = model::parse_endpoint_id(target);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return co_await net::send_dropped(std::move(core), request_to(*peer, std::move(paths), std::move(note)));
}

}  // namespace ostrel::sharing
