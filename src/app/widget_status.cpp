/*
 * Resolves a floating window's label to a group or a friend, gathers name, online state and
 * transfer into a WidgetStatus, and turns that into JSON separately. The target's prefix picks the
 * branch. Both branches read links under Core's main lock, and the friend branch also picks its
 * job there, so the result is a copy that needs no lock afterwards.
 */
#include "app/widget_status.hpp"

#include <algorithm>

#include "app/windows.hpp"
#include "model/peer_link.hpp"
#include "model/profile.hpp"

namespace ostrel::app {

namespace {

// A target starting with this is looked up as a group and never parsed as an endpoint id.
inline constexpr std::string_view GROUP_PREFIX = "g-";
inline constexpr std::string_view NOT_A_FRIEND = "This person isn't in your friends list.";

// Lower is shown first; only active phases have one.
int task_priority(model::Phase phase) {
  switch (phase) {
    case model::Phase::Incoming: return 0;
    case model::Phase::Receiving:
    case model::Phase::Saving: return 1;
    case model::Phase::Sending: return 2;
    case model::Phase::Waiting: return 3;
    // Queued shares this value with the finished phases, which is harmless because friend_task
    // skips inactive jobs before comparing.
    default: return 4;
  }
}

WidgetTask task_of(const model::Job& job) {
  const model::JobView& view = job.view;
  return WidgetTask{
      .id = view.id,
      .phase = view.phase,
      .incoming = view.incoming,
      .folder = std::ranges::any_of(view.folders, [](bool folder) { return folder; }),
      .items = view.items,
      .progress = view.progress,
      .speed = view.speed,
      .size = view.size,
  };
}

// The caller holds the main lock.
std::optional<WidgetTask> friend_task(const model::CoreState& state, const std::string& peer) {
  // One pass tracks both candidates. With active jobs Waiting, Sending, Sending the priorities are
  // 3, 2, 2, so the second is chosen; with none active, the last job in the list is used.
  const model::Job* chosen = nullptr;
  const model::Job* latest = nullptr;
  for (const model::Job& job : state.jobs) {
    if (job.view.peer != peer) continue;
    latest = &job;
    if (!job.active()) continue;
    // The strict comparison keeps the earlier job on a tie, so the window does not switch
    // transfers when an equal one is added.
    if (chosen == nullptr || task_priority(job.phase()) < task_priority(chosen->phase())) chosen = &job;
  }
  if (chosen == nullptr) chosen = latest;
  if (chosen == nullptr) return std::nullopt;
  return task_of(*chosen);
}

Result<WidgetStatus> group_status(model::Core& core, std::string_view group_id) {
  // The group is copied out before the main lock is taken, which keeps the lock order:
  // conversations first, then Core.
  auto group = core.social->find_group(core, group_id);
  if (!group) return fail(group.error());
  WidgetStatus status{std::string(group_id), group->name, false, std::nullopt};
  auto state = core.lock();
  // A group without members is offline, as any_of is false for an empty range.
  status.online = std::ranges::any_of(group->members, [&](const model::EndpointId& member) {
    return model::friend_link(*state, member) != nullptr;
  });
  return status;
}

Result<WidgetStatus> friend_status(model::Core& core, std::string_view target) {
  auto id = model::parse_endpoint_id(target);
  if (!id) return fail(id.error());
  // Held to the end, so name, link and task describe one moment and the contact iterator stays
  // valid.
  auto state = core.lock();
  auto contact = state->profile.contacts.find(*id);
  // A contact that is known but not a friend gets the same answer as an unknown id.
  if (contact == state->profile.contacts.end() || contact->second.status != model::ContactStatus::Friend) {
    return fail(std::string(NOT_A_FRIEND));
  }
  WidgetStatus status{id->to_text(), contact->second.name, model::friend_link(*state, *id) != nullptr, std::nullopt};
  // Jobs are matched against the id's text form made by to_text, not against the text from the
  // label.
  status.task = friend_task(*state, status.id);
  return status;
}

}  // namespace

Result<WidgetStatus> widget_target_status(model::Core& core, std::string_view label) {
  auto target = widget_target(label);
  if (!target) return fail(target.error());
  if (target->starts_with(GROUP_PREFIX)) return group_status(core, *target);
  return friend_status(core, *target);
}

json::Json widget_status_value(const WidgetStatus& status) {
  json::Json value = json::Json::object();
  value["id"] = status.id;
  value["name"] = status.name;
  value["online"] = status.online;
  if (!status.task) {
    value["task"] = nullptr;
    return value;
  }
  const WidgetTask& t = *status.task;
  json::Json task = json::Json::object();
  task["id"] = t.id;
  task["phase"] = model::phase_name(t.phase);
  task["incoming"] = t.incoming;
  task["folder"] = t.folder;
  task["items"] = t.items;
  task["progress"] = t.progress;
  // A known speed of 0 stays 0; null means it is not known.
  task["speed"] = t.speed ? json::Json(*t.speed) : json::Json(nullptr);
  task["size"] = t.size;
  value["task"] = std::move(task);
  return value;
}

}  // namespace ostrel::app
