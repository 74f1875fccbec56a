#pragma once
// Saved transfer records: one file per transfer that must survive a restart, "<id>.job" in the
// folder "transfers" of the data directory. The file is a 32-byte HMAC-SHA256 tag, keyed from the
// identity, followed by the record's compact JSON, so a changed, damaged or foreign file is
// ignored. Outgoing transfers have one from their queueing on, accepted incoming reliable
// transfers from their first data on.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"
#include "files/manifest.hpp"
#include "model/agent_request.hpp"
#include "model/endpoint_id.hpp"
#include "model/meta.hpp"
#include "model/store.hpp"

namespace ostrel::model {

class Core;
struct Job;
struct Profile;
struct Contact;

inline constexpr std::string_view TRANSFERS_DIR = "transfers";
inline constexpr std::size_t MIN_RECORD_FILE = 33;
inline constexpr std::size_t MAX_RECORD_FILE = 67'108'864;  // 64 MiB
inline constexpr std::size_t MAX_RESTORED_RECORDS = 16;
inline constexpr std::string_view LINK_MESSAGE =
    "Choose a local copy instead of a link or cloud placeholder.";
// Where unreadable records are kept with their checkpoints, at most MAX_DAMAGED_RECORDS of them.
inline constexpr std::string_view DAMAGED_DIR = "damaged";
inline constexpr std::size_t MAX_DAMAGED_RECORDS = 16;
inline constexpr std::string_view RECORDS_DAMAGED =
    "A saved transfer couldn't be read. It was moved to transfers/damaged.";

// What is transferred: the prepared list of an outgoing transfer, or the offer's list of an
// incoming one. In JSON {"Send": Prepared} or {"Receive": Manifest}.
struct SendPayload {
  files::Prepared prepared;
  bool operator==(const SendPayload&) const = default;
};
struct ReceivePayload {
  files::Manifest manifest;
  bool operator==(const ReceivePayload&) const = default;
};
using Payload = std::variant<SendPayload, ReceivePayload>;

// An incoming transfer that is being moved into place: the received item in its staging folder
// and the name it is moved to. Noted before each move, so that a start after a crash in between
// finishes the job with the item where it is instead of receiving it again. In JSON
// {"item": text, "target": text}.
struct Placing {
  std::filesystem::path item;
  std::filesystem::path target;
  bool operator==(const Placing&) const = default;
};

struct Record {
  std::string local;  // the job id on this computer; also the file's stem
  EndpointId peer;
  std::optional<AgentRequest> agent;
  Meta meta;
  bool accepted = false;
  Payload payload;
  std::optional<Placing> placing = std::nullopt;
  bool operator==(const Record&) const = default;
};

// Compact JSON, keys in field order, "agent" null when absent, "placing" left out when absent
// (so a record that isn't being placed reads as it always did).
Result<std::string> serialize_record(const Record& record);
// "local", "peer", "meta", "accepted", "payload" required; "agent" may be absent or null;
// "placing" may be absent; other keys skipped (an older reader skips "placing"); a key given
// twice, an unknown payload variant or a malformed peer or placing refuses it.
Result<Record> parse_record(std::string_view json);

// The record key: BLAKE3 key derivation over the identity's 32-byte secret.
crypto::SecretKey record_key(const crypto::KeyPair& identity);

// Encodes "<local>.job" and queues its write; the caller holds the main lock, under which the
// job's record changes with the queueing, and awaits the write after releasing it. Messages at
// once: validate_meta's, "Invalid transfer ID.", LINK_MESSAGE, "Too many long file names."; of
// the write: "Couldn't save this transfer on this computer." (with the system error as cause).
Result<PendingWrite> save_record(const Record& record, const Core& core);

struct RecordLoad {
  // Whether the records of ended transfers and of people who are no friends are deleted; false
  // when the friends list is not known at this start.
  bool delete_ended = true;
};

// Restores at most 16 saved transfers into `jobs`, whose finished jobs (the loaded history)
// are already there. A record that can never be restored (unreadable, damaged, written by
// another identity or refused by restore_record) is moved with its checkpoint into
// "transfers/damaged", where the oldest beyond 16 are removed. Gives how many were moved. Runs
// once during start-up, before Core is shared.
Result<std::size_t> load_records(const std::filesystem::path& data_dir, const crypto::KeyPair& identity,
                                 const Profile& profile, std::vector<Job>& jobs, RecordLoad load = {});

// A job for a valid record whose peer is a friend, or the reason it cannot be one.
Result<Job> restore_record(const Record& record, const std::map<EndpointId, Contact>& contacts);

// Removes "<id>.job" and "<id>.part" from "transfers"; ignores every failure. Does nothing for an
// id that is not a 22-character random id. For start-up, before Core is shared.
void delete_record(const std::filesystem::path& data_dir, std::string_view id);
// delete_record through Core's writer, after the writes queued before it.
void queue_delete_record(const Core& core, std::string_view id);

// data_dir / "transfers" / "<id>.part"; the id is not looked at.
std::filesystem::path part_path(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace ostrel::model
