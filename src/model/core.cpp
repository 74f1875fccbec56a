/*
 * Builds the Core from the data directory at start. load_core makes the directory private, then
 * loads the identity, the friends list, the history and the transfer records, the records last
 * because they need the other three. Damaged history or records only produce notices, while an
 * unreadable identity or friends list ends the load with an error. The notices wait in a list
 * until the Core exists to emit them. Where the caller supplies no loader, in-memory defaults fill
 * the conversation and folder roles.
 */
#include "model/core.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "base/fs.hpp"
#include "model/helpers.hpp"
#include "model/history.hpp"
#include "model/outbox/record.hpp"

namespace ostrel::model {

namespace {

// friends.json holds names, invites and contacts only; anything this large is not one.
constexpr std::uint64_t MAX_FRIENDS_FILE = 64ull << 20;
// Read a little more than the 32 bytes so that a longer file is told apart.
constexpr std::uint64_t MAX_IDENTITY_READ = 4096;

// Whether `path` exists, without following a link at its end.
Result<bool> exists_no_follow(const std::filesystem::path& path) {
  // A dangling link counts as existing, and only ENOENT means absent. Any other failure, such as a
  // denied permission, is returned, because taking it for absent would let load_identity make a
  // new key in place of a file it could not examine.
  auto st = base::stat_no_follow(path);
  if (st) return true;
  if (st.error().code == ENOENT) return false;
  return std::unexpected(st.error());
}

struct Identity {
  crypto::KeyPair pair;
  bool stored = false;  // read from the file, not made at this start
};

Result<Identity> load_identity(const std::filesystem::path& data_dir) {
  const auto path = data_dir / IDENTITY_FILE;
  auto has_identity = exists_no_follow(path);
  if (!has_identity) return std::unexpected(has_identity.error());
  if (*has_identity) {
    auto bytes = base::read_file_capped(path, MAX_IDENTITY_READ);
    if (!bytes) {
      if (base::is_too_large(bytes.error())) return fail("Invalid identity file.");
      return std::unexpected(bytes.error());
    }
    auto pair = crypto::key_pair_from_seed(*bytes);
    crypto::wipe(*bytes);
    if (!pair) return fail("Invalid identity file.");
    return Identity{std::move(*pair), true};
  }
  // No identity beside a friends list means the key was lost. A new one would give the user an
  // endpoint id their friends do not know, so the start is refused instead.
  auto has_friends = exists_no_follow(data_dir / FRIENDS_FILE);
  if (!has_friends) return std::unexpected(has_friends.error());
  if (*has_friends) return fail("Your saved identity is missing.");

  crypto::KeyPair pair = crypto::generate_key_pair();
  // Stored before it is used: running with an unsaved key would mean a different identity at the
  // next start.
  if (auto written = base::write_atomic(data_dir, IDENTITY_FILE, pair.secret.view()); !written) {
    return std::unexpected(written.error());
  }
  return Identity{std::move(pair), false};
}

struct LoadedProfile {
  Profile profile;
  bool from_file = false;
};

Result<LoadedProfile> load_profile(const std::filesystem::path& data_dir,
                                   const std::filesystem::path& downloads) {
  const auto path = data_dir / FRIENDS_FILE;
  auto has_friends = exists_no_follow(path);
  if (!has_friends) return std::unexpected(has_friends.error());
  // Nothing is written here; from_file stays false, which load_core uses to tell a missing list
  // from one that was read.
  if (!*has_friends) {
    Profile profile;
    profile.downloads = downloads;
    profile.downloads_migrated = true;
    return LoadedProfile{std::move(profile), false};
  }
  auto bytes = base::read_file_capped(path, MAX_FRIENDS_FILE);
  if (!bytes) return std::unexpected(bytes.error());
  auto profile = read_profile(as_text(*bytes));
  if (!profile) return std::unexpected(profile.error().wrapped("Couldn't read your friends list."));
  if (!profile->downloads_migrated) {
    // Only the earlier default moves: with downloads at /home/u/Downloads, a saved path of that
    // folder plus EARLIER_DOWNLOADS, with or without a trailing slash, becomes /home/u/Downloads.
    // A folder chosen elsewhere stays.
    if (without_trailing_separators(profile->downloads) == downloads / EARLIER_DOWNLOADS) {
      profile->downloads = downloads;
    }
    // The flag is saved even when the path stays, so the comparison runs once per profile and a
    // later choice of the old folder is kept.
    profile->downloads_migrated = true;
    auto text = write_profile(*profile);
    if (!text) return std::unexpected(text.error().wrapped("Couldn't update the download folder."));
    if (auto written = base::write_atomic(data_dir, FRIENDS_FILE, as_bytes(*text)); !written) {
      return std::unexpected(written.error().wrapped("Couldn't update the download folder."));
    }
  }
  return LoadedProfile{std::move(*profile), true};
}

// A notice of the load: on standard error now, and to the pages once Core is built.
void report(std::vector<std::string>& notices, std::string text) {
  std::fprintf(stderr, "ostrel: %s\n", text.c_str());
  notices.push_back(std::move(text));
}

// Keeps batches in memory only, so they are gone after a restart, and builds the one group it
// knows from the current contacts.
class EmptyConversations final : public Conversations {
 public:
  Status drop_friend(const EndpointId&) override { return {}; }

  Result<Group> find_group(Core& core, std::string_view id) override {
    if (id != FRIENDS_GROUP) return fail(std::string(GROUP_NOT_FOUND));
    Group group{std::string(FRIENDS_GROUP), std::string(FRIENDS_GROUP_NAME), {}, false};
    auto state = core.lock();
    for (const auto& [friend_id, contact] : state->profile.contacts) {
      if (contact.status == ContactStatus::Friend) group.members.push_back(friend_id);
    }
    return group;
  }

  Status record_batch(Core& core, std::string name, std::vector<std::string> ids) override {
    {
      // mutex_ is released before core.changed(), so whatever that call triggers may read
      // batches() without a deadlock.
      std::lock_guard lock(mutex_);
      batches_.insert(batches_.begin(), Batch{std::move(name), std::move(ids)});
      if (batches_.size() > MAX_BATCHES) batches_.resize(MAX_BATCHES);
    }
    core.changed();
    return {};
  }

  std::vector<Batch> batches() override {
    std::lock_guard lock(mutex_);
    return batches_;
  }

  bool message_sound_on() override { return true; }

 private:
  std::mutex mutex_;
  std::vector<Batch> batches_;  // newest first
};

class EmptyFolders final : public FolderStore {};

}  // namespace

Result<std::shared_ptr<Conversations>> load_empty_conversations(const std::filesystem::path&,
                                                                const crypto::KeyPair&) {
  return std::make_shared<EmptyConversations>();
}

Result<std::shared_ptr<FolderStore>> load_empty_folders(const std::filesystem::path&,
                                                        const crypto::KeyPair&) {
  return std::make_shared<EmptyFolders>();
}

// endpoint_id reads the member identity, since the parameter identity_ has been moved from by
// then. This needs identity to be declared before endpoint_id, as members are initialised in
// declaration order.
Core::Core(std::filesystem::path data_dir_, crypto::KeyPair identity_,
           std::optional<std::filesystem::path> previous_, EventSink events_, CoreState state,
           std::shared_ptr<Conversations> social_, std::shared_ptr<FolderStore> folders_,
           StoreFs& store_fs)
    : data_dir(std::move(data_dir_)),
      identity(std::move(identity_)),
      endpoint_id{identity.public_key},
      previous(std::move(previous_)),
      events(std::move(events_)),
      social(std::move(social_)),
      folders(std::move(folders_)),
      state_(std::move(state)),
      store_(std::make_unique<StoreWriter>(store_fs)) {}

void Core::emit(CoreEvent event) const {
  // The sink is called before emit returns, so one that takes the state lock would deadlock if the
  // caller still held it.
  assert(!holds_lock());
  if (events) events(std::move(event));
}

Result<std::shared_ptr<Core>> load_core(const std::filesystem::path& data_dir,
                                        const std::filesystem::path& downloads, EventSink events,
                                        const Loaders& loaders) {
  if (auto made = base::make_private_dir(data_dir); !made) return std::unexpected(made.error());
  // A folder made by an earlier version, or by hand, may be open to others: the data directory
  // holds the identity's secret. A failure leaves it as it was and does not stop the start.
  ::chmod(data_dir.c_str(), 0700);

  auto identity = load_identity(data_dir);
  if (!identity) return std::unexpected(identity.error());

  std::optional<std::filesystem::path> previous;
  std::error_code ec;
  // The error-code form does not throw: a folder that cannot be examined counts as absent.
  if (std::filesystem::is_directory(downloads / EARLIER_DOWNLOADS, ec)) {
    previous = downloads / EARLIER_DOWNLOADS;
  }

  auto profile = load_profile(data_dir, downloads);
  if (!profile) return std::unexpected(profile.error());

  std::vector<std::string> notices;
  CoreState state;
  bool history_damaged = false;
  state.jobs = load_history(data_dir, &history_damaged);
  if (history_damaged) report(notices, std::string(HISTORY_DAMAGED));
  // A friends list that is gone while the identity stays is a lost file, not a new start: its
  // friends are unknown, not strangers, so their transfers are kept for when they are known again.
  RecordLoad load;
  // False in one case: the identity was stored but the list did not come from a file. On a first
  // start neither was on disk, and the result is true.
  load.delete_ended = profile->from_file || !identity->stored;
  // Needs the profile and the history's jobs, so it comes after load_history and before the
  // profile is moved into the state.
  auto restored = load_records(data_dir, identity->pair, profile->profile, state.jobs, load);
  if (!restored) return std::unexpected(restored.error());
  if (*restored > 0) report(notices, std::string(RECORDS_DAMAGED));
  state.profile = std::move(profile->profile);

  auto social = (loaders.load_conversations ? loaders.load_conversations
                                            : ConversationLoader(load_empty_conversations))(
      data_dir, identity->pair);
  if (!social) return std::unexpected(social.error());
  auto folders = (loaders.load_folders ? loaders.load_folders : FolderLoader(load_empty_folders))(
      data_dir, identity->pair);
  if (!folders) return std::unexpected(folders.error());

  // The key pair is moved only now, because the records and both loaders were given it above.
  auto core = std::make_shared<Core>(data_dir, std::move(identity->pair), std::move(previous),
                                     std::move(events), std::move(state), std::move(*social),
                                     std::move(*folders),
                                     loaders.store_fs ? *loaders.store_fs : real_store_fs());
  for (auto& text : notices) core->emit(event::Notice{std::move(text)});
  return core;
}

}  // namespace ostrel::model
