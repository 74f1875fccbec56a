#include "model/friends.hpp"

#include <string>
#include <vector>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"
#include "model/store.hpp"

namespace ostrel::model {

namespace {

// The application error code and reason a connection closes with when its friend is removed.
constexpr std::uint64_t BYE_CODE = 0;
constexpr std::string_view BYE_REASON = "bye";

}  // namespace

namespace {

// Queues the write of `profile` as "friends.json"; the caller holds the main lock.
Result<PendingWrite> queue_profile(const Core& core, const Profile& profile) {
  auto text = write_profile(profile);
  if (!text) return std::unexpected(text.error());
  return core.store().write(core.data_dir, std::string(FRIENDS_FILE), to_bytes(*text), std::string(SAVE_MESSAGE));
}

}  // namespace

runtime::Task<Status> update_profile(Core& core, const ProfileDecision& decide, const ProfileCommit& commit) {
  // Set once a copy is on disk that memory never took: the file is then ahead of memory until
  // the next write.
  bool file_ahead = false;
  for (;;) {
    Profile before;
    Profile copy;
    PendingWrite pending;
    {
      auto state = core.lock();
      before = state->profile;
      copy = before;
      auto save = decide(*state, copy);
      if (!save || !*save) {
        // Memory is what counts: put the file back to it.
        if (file_ahead) (void)queue_profile(core, state->profile);
        if (!save) co_return std::unexpected(save.error());
        if (commit) commit(*state);
        co_return Status{};
      }
      auto queued = queue_profile(core, copy);
      if (!queued) co_return std::unexpected(queued.error());
      pending = std::move(*queued);
    }
    if (auto written = co_await pending.result(); !written) co_return written;
    file_ahead = true;
    auto state = core.lock();
    if (state->profile == before) {
      state->profile = std::move(copy);
      if (commit) commit(*state);
      co_return Status{};
    }
  }
}

runtime::Task<Status> edit_profile(Core& core, const ProfileChange& change,
                                   const std::function<void(CoreState&)>& then) {
  const ProfileDecision decide = [&change](const CoreState&, Profile& copy) -> Result<bool> {
    if (auto checked = change(copy); !checked) return std::unexpected(checked.error());
    return true;
  };
  if (auto edited = co_await update_profile(core, decide, then); !edited) co_return edited;
  core.changed();
  core.greet.notify_one();
  co_return Status{};
}

runtime::Task<Status> set_name(Core& core, std::string name) {
  const std::string trimmed(base::trim_white_space(name));
  if (auto checked = check_name(trimmed); !checked) co_return checked;
  const ProfileChange change = [&trimmed](Profile& copy) -> Status {
    copy.name = trimmed;
    return {};
  };
  co_return co_await edit_profile(core, change);
}

runtime::Task<Status> set_downloads(Core& core, std::filesystem::path folder) {
  if (!base::is_valid_utf8(folder.native())) {
    co_return fail("This folder's name can't be saved. Choose another folder.");
  }
  const ProfileChange change = [&folder](Profile& copy) -> Status {
    copy.downloads = folder;
    return {};
  };
  co_return co_await edit_profile(core, change);
}

runtime::Task<Status> accept_request(Core& core, EndpointId id) {
  const ProfileChange change = [&id](Profile& copy) -> Status {
    auto found = copy.contacts.find(id);
    if (found == copy.contacts.end() || found->second.status != ContactStatus::Incoming) {
      return fail("This request is no longer available.");
    }
    found->second.status = ContactStatus::Friend;
    return {};
  };
  co_return co_await edit_profile(core, change);
}

runtime::Task<Status> remove_friend(Core& core, EndpointId id) {
  if (auto dropped = core.social->drop_friend(id); !dropped) co_return dropped;

  const std::string peer = id.to_text();
  std::vector<std::string> to_finish;
  std::shared_ptr<PeerConnection> connection;
  const ProfileChange change = [&id](Profile& copy) -> Status {
    copy.contacts.erase(id);
    return {};
  };
  // Under the hold of the main lock that swaps the profile in. The jobs are cancelled before the
  // link closes: a transfer task that the close wakes then finds its job cancelled, and ends it
  // cancelled rather than failed.
  const std::function<void(CoreState&)> then = [&](CoreState& state) {
    for (Job& job : state.jobs) {
      if (job.view.peer != peer || !job.active()) continue;
      job.entries.reset();
      job.token.cancel();
      // No task drives an interrupted incoming job or a restored delivery that has not started,
      // so they are finished here.
      if ((job.view.incoming && job.view.paused) || job.deliver) to_finish.push_back(job.view.id);
    }

    if (auto link = state.links.find(id); link != state.links.end()) {
      connection = std::move(link->second.connection);
      state.links.erase(link);
    }
    if (connection) connection->close(BYE_CODE, BYE_REASON);
  };
  if (auto edited = co_await edit_profile(core, change, then); !edited) co_return edited;
  for (const auto& job_id : to_finish) finish_job(core, job_id, Outcome::cancelled());
  core.changed();
  co_return Status{};
}

}  // namespace ostrel::model
