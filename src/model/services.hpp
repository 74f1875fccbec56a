#pragma once
// What Core needs of the conversation store and the shared-folder store, which their own modules
// build. Until those are wired, load_core uses empty stores that hold nothing and refuse nothing:
// the empty conversation store has only the built-in group, whose members are every friend, and
// keeps the batches it is given in memory.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "model/endpoint_id.hpp"

namespace ostrel::model {

class Core;

inline constexpr std::string_view FRIENDS_GROUP = "g-friends";
inline constexpr std::string_view FRIENDS_GROUP_NAME = "Friends";
inline constexpr std::string_view GROUP_NOT_FOUND = "Group not found.";
inline constexpr std::size_t MAX_BATCHES = 128;

// A friend group: "g-" and a random id, or the built-in FRIENDS_GROUP.
struct Group {
  std::string id;
  std::string name;                  // 1 to 32 characters
  std::vector<EndpointId> members;   // ascending
  bool collapsed = false;            // the page's fold flag
  bool operator==(const Group&) const = default;
};

// The transfers of one send to a group, named for the history.
struct Batch {
  std::string name;
  std::vector<std::string> ids;
  bool operator==(const Batch&) const = default;
};

// The conversation history with its own locks (conversation, rate map, group edit).
class Conversations {
 public:
  virtual ~Conversations() = default;
  // Takes the person out of every conversation, group and owned shared folder. Holds the
  // group-edit lock for its whole run and never takes the main lock.
  virtual Status drop_friend(const EndpointId& id) = 0;
  // A copy of the group with exactly that id, or GROUP_NOT_FOUND. Takes and releases the
  // conversation lock; changes nothing.
  virtual Result<Group> find_group(Core& core, std::string_view id) = 0;
  // Puts the batch in front of the stored ones, keeps the MAX_BATCHES newest and reports Change.
  virtual Status record_batch(Core& core, std::string name, std::vector<std::string> ids) = 0;
  // The stored batches, newest first.
  virtual std::vector<Batch> batches() = 0;
  // Whether an arriving message plays the sound: true unless the user muted it. Takes the
  // conversation lock, so whoever reports a Message must not hold it.
  virtual bool message_sound_on() = 0;
};

// The shared folders under the folder lock, with the folder-session permits.
class FolderStore {
 public:
  virtual ~FolderStore() = default;
};

using ConversationLoader = std::function<Result<std::shared_ptr<Conversations>>(
    const std::filesystem::path& data_dir, const crypto::KeyPair& identity)>;
using FolderLoader = std::function<Result<std::shared_ptr<FolderStore>>(
    const std::filesystem::path& data_dir, const crypto::KeyPair& identity)>;

class StoreFs;

// The stores load_core builds. Empty members use the empty stores.
struct Loaders {
  ConversationLoader load_conversations;
  FolderLoader load_folders;
  // The file system Core's writer uses; none: the real one.
  StoreFs* store_fs = nullptr;
};

// The empty stores.
Result<std::shared_ptr<Conversations>> load_empty_conversations(const std::filesystem::path&,
                                                                const crypto::KeyPair&);
Result<std::shared_ptr<FolderStore>> load_empty_folders(const std::filesystem::path&,
                                                        const crypto::KeyPair&);

}  // namespace ostrel::model
