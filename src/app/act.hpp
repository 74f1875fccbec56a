#pragma once
// The runner of the main page's "act" command: one Action carried out for the calling window.
//
// Every action passes the same entry checks first (Ostrel is not closing, the caller is the main
// window), then runs its own steps. The actions fall in three groups, each in a file of its own:
// transfers and sends (act_transfers.cpp), images and downloads (act_images.cpp), and people and
// invites (act_people.cpp). Each group names what it needs of the running application in its own
// services record, so the router can gather them before the call starts.

#include <memory>
#include <optional>
#include <string>

#include "app/action.hpp"
#include "app/detail/act_images.hpp"
#include "app/detail/act_people.hpp"
#include "app/detail/act_transfers.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "model/core.hpp"
#include "runtime/task.hpp"

namespace ostrel::app {

// What one act call works with; it lives for the call's whole run.
struct ActCall {
  std::string window;  // the calling window's label
  std::shared_ptr<model::Core> core;
  detail::TransferServices transfers;
  detail::ImageServices images;
  detail::PeopleServices people;
};

// Nothing, a text, or the user message of what went wrong.
using ActResult = Result<std::optional<std::string>>;

// Runs `action` after the entry checks.
runtime::Task<ActResult> run_action(ActCall call, Action action);

// The command's answer: null for nothing, else the text.
json::Json act_answer(const std::optional<std::string>& text);

}  // namespace ostrel::app
