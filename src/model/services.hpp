#pragma once
// What Core needs of the conversation store and the shared-folder store, which their own modules
// build. Until those are wired, load_core uses empty stores that hold nothing and refuse nothing.

#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "model/endpoint_id.hpp"

namespace ostrel::model {

// The conversation history with its own locks (conversation, rate map, group edit).
class Conversations {
 public:
  virtual ~Conversations() = default;
  // Takes the person out of every conversation, group and owned shared folder. Holds the
  // group-edit lock for its whole run and never takes the main lock.
  virtual Status drop_friend(const EndpointId& id) = 0;
  // True unless the user muted message sounds; takes the conversation lock briefly.
  virtual bool message_sound_on() { return true; }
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
