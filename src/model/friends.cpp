#include "model/friends.hpp"

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"

namespace ostrel::model {

namespace {

// The application error code and reason a connection closes with when its friend is removed.
constexpr std::uint64_t BYE_CODE = 0;
constexpr std::string_view BYE_REASON = "bye";

}  // namespace

Status save_profile(const Core& core, CoreState& state, Profile copy) {
  auto text = write_profile(copy);
  if (!text) return std::unexpected(text.error());
  if (auto written = base::write_atomic(core.data_dir, FRIENDS_FILE, as_bytes(*text)); !written) {
    return std::unexpected(written.error().wrapped(std::string(SAVE_MESSAGE)));
  }
  state.profile = std::move(copy);
  return {};
}

Status edit_profile(Core& core, const std::function<Status(Profile&)>& change) {
  {
    auto state = core.lock();
    Profile copy = state->profile;
    if (auto checked = change(copy); !checked) return checked;
    if (auto saved = save_profile(core, *state, std::move(copy)); !saved) return saved;
  }
  core.changed();
  core.greet.notify_one();
  return {};
}

Status set_name(Core& core, std::string_view name) {
  const std::string trimmed(base::trim_white_space(name));
  if (auto checked = check_name(trimmed); !checked) return checked;
  return edit_profile(core, [&](Profile& copy) -> Status {
    copy.name = trimmed;
    return {};
  });
}

Status set_downloads(Core& core, const std::filesystem::path& folder) {
  if (!base::is_valid_utf8(folder.native())) {
    return fail("This folder's name can't be saved. Choose another folder.");
  }
  return edit_profile(core, [&](Profile& copy) -> Status {
    copy.downloads = folder;
    return {};
  });
}

Status accept_request(Core& core, const EndpointId& id) {
  return edit_profile(core, [&](Profile& copy) -> Status {
    auto found = copy.contacts.find(id);
    if (found == copy.contacts.end() || found->second.status != ContactStatus::Incoming) {
      return fail("This request is no longer available.");
    }
    found->second.status = ContactStatus::Friend;
    return {};
  });
}

Status remove_friend(Core& core, const EndpointId& id) {
  if (auto dropped = core.social->drop_friend(id); !dropped) return dropped;

  const std::string peer = id.to_text();
  std::vector<std::string> to_finish;
  std::shared_ptr<PeerConnection> connection;
  {
    auto state = core.lock();
    Profile copy = state->profile;
    copy.contacts.erase(id);
    if (auto saved = save_profile(core, *state, std::move(copy)); !saved) return saved;

    if (auto link = state->links.find(id); link != state->links.end()) {
      connection = std::move(link->second.connection);
      state->links.erase(link);
    }
    if (connection) connection->close(BYE_CODE, BYE_REASON);

    for (Job& job : state->jobs) {
      if (job.view.peer != peer || !job.active()) continue;
      job.entries.reset();
      job.token.cancel();
      // No task drives an interrupted incoming job or a restored delivery that has not started,
      // so they are finished here.
      if ((job.view.incoming && job.view.paused) || job.deliver) to_finish.push_back(job.view.id);
    }
  }
  for (const auto& job_id : to_finish) finish_job(core, job_id, Outcome::cancelled());
  core.changed();
  return {};
}

}  // namespace ostrel::model
