/*
 * Answers page commands with fixed or partly filled values. Each body settles the window check
 * first and returns its message on failure, before Core is read. Only the social state draws on
 * live data, from Core's conversations; the others return an empty list or a fixed sentence.
 */
#include "app/stand_ins.hpp"

#include "app/windows.hpp"
#include "model/services.hpp"

namespace ostrel::app {

namespace {

json::Json group_value(const model::Group& group) {
  json::Json members = json::Json::array();
  for (const model::EndpointId& member : group.members) members.push_back(member.to_text());
  json::Json value = json::Json::object();
  value["id"] = group.id;
  value["name"] = group.name;
  value["members"] = std::move(members);
  value["collapsed"] = group.collapsed;
  return value;
}

json::Json batch_value(const model::Batch& batch) {
  json::Json value = json::Json::object();
  value["name"] = batch.name;
  value["ids"] = batch.ids;
  return value;
}

}  // namespace

Result<json::Json> social_state(std::string_view window, model::Core& core) {
  if (auto main = require_main(window); !main) return fail(main.error());
  model::Conversations& social = *core.social;
  json::Json groups = json::Json::array();
  // A failed lookup is not an error for the page: "groups" is then an empty array and the rest is
  // still answered.
  if (auto friends = social.find_group(core, model::FRIENDS_GROUP)) groups.push_back(group_value(*friends));
  json::Json batches = json::Json::array();
  for (const model::Batch& batch : social.batches()) batches.push_back(batch_value(batch));
  json::Json value = json::Json::object();
  value["groups"] = std::move(groups);
  // The flag is inverted: Core keeps whether the sound is on, the page reads whether it is muted.
  value["muted"] = !social.message_sound_on();
  value["unread"] = json::Json::object();
  value["reactions"] = json::Json::object();
  value["batches"] = std::move(batches);
  return value;
}

Result<json::Json> shared_folders(std::string_view window) {
  if (auto main = require_main(window, MANAGE_FOLDERS); !main) return fail(main.error());
  return json::Json::array();
}

Result<json::Json> check_update(std::string_view window) {
  if (auto main = require_main(window); !main) return fail(main.error());
  return fail(std::string(UPDATE_UNREACHABLE));
}

// The caller runs the window check because commands differ in which windows they accept; a refused
// window gets that check's message, not NOT_BUILT.
Result<json::Json> not_built(const Status& window_check) {
  if (!window_check) return fail(window_check.error());
  return fail(std::string(NOT_BUILT));
}

}  // namespace ostrel::app
