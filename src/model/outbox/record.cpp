/*
 * Keeps transfers across restarts, each in a file of its own: an HMAC-SHA256 tag, then the JSON it
 * covers, under a key derived from the identity's secret. save_record validates, serializes and
 * tags a record and hands the file to the core's store. load_records lists the folder, takes each
 * candidate through read_record_file and restore_record and appends the resulting jobs. Files that
 * fail on the way are moved to a folder of damaged records, while those of ended jobs or former
 * friends are deleted only if the caller allows it. A record's local id is also its file name, and
 * loading insists that the two agree.
 */
#include "model/outbox/record.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "crypto/blake3.hpp"
#include "crypto/hmac.hpp"
#include "gallery/picks.hpp"
#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"
#include "model/profile.hpp"

namespace ostrel::model {

namespace {

// The key-derivation context of the record key. Changing it orphans every saved record.
constexpr std::string_view RECORD_KEY_CONTEXT = "ostrel-desktop transfer-record-1";
// Catches only edits that change the length; one character swapped for another still compiles and
// gives a different key.
static_assert(RECORD_KEY_CONTEXT.size() == 32);

constexpr std::size_t TAG_SIZE = crypto::HMAC_SHA256_SIZE;
constexpr std::string_view RECORD_EXTENSION = ".job";
constexpr std::string_view PART_EXTENSION = ".part";
constexpr std::string_view SAVE_FAILED = "Couldn't save this transfer on this computer.";

std::unexpected<Error> invalid(std::string text) { return fail(std::move(text), ErrorKind::Invalid); }

std::filesystem::path transfers_dir(const std::filesystem::path& data_dir) {
  return data_dir / TRANSFERS_DIR;
}

// Wraps the payload by hand, since the serializers in files return finished JSON text that can be
// embedded as it is.
Result<std::string> payload_json(const Payload& payload) {
  if (const auto* send = std::get_if<SendPayload>(&payload)) {
    auto prepared = files::serialize_prepared(send->prepared);
    if (!prepared) return std::unexpected(prepared.error());
    return "{\"Send\":" + *prepared + "}";
  }
  return "{\"Receive\":" + files::serialize_manifest(std::get<ReceivePayload>(payload).manifest) + "}";
}

Result<Payload> read_payload(const json::Json& value) {
  if (!value.is_object()) return invalid("\"payload\": expected a variant object");
  auto variant = json::read_tagged(value);
  if (!variant) return std::unexpected(variant.error());
  if (variant->payload == nullptr) return invalid("\"payload\": missing content");
  // The parsers in files take text, so the content, already parsed once as part of the record, is
  // written out and parsed again.
  auto text = json::dump_compact(*variant->payload);
  if (!text) return std::unexpected(text.error());
  if (variant->tag == "Send") {
    auto prepared = files::parse_prepared(*text);
    if (!prepared) return std::unexpected(prepared.error());
    return SendPayload{std::move(*prepared)};
  }
  if (variant->tag == "Receive") {
    auto manifest = files::parse_manifest(*text);
    if (!manifest) return std::unexpected(manifest.error());
    return ReceivePayload{std::move(*manifest)};
  }
  return invalid("\"payload\": unknown variant");
}

bool is_friend(const std::map<EndpointId, Contact>& contacts, const EndpointId& id) {
  auto found = contacts.find(id);
  return found != contacts.end() && found->second.status == ContactStatus::Friend;
}

// The stem of "<22-character id>.job", or none for any other name.
std::optional<std::string> record_stem(const std::string& file_name) {
  if (!file_name.ends_with(RECORD_EXTENSION)) return std::nullopt;
  std::string stem = file_name.substr(0, file_name.size() - RECORD_EXTENSION.size());
  // The stem later forms the paths that are moved and deleted, so only a well-formed id gets
  // through.
  if (!is_random_id(stem)) return std::nullopt;
  return stem;
}

// The record of one listed file, or none when it is to be left alone.
std::optional<Record> read_record_file(const std::filesystem::path& path, const crypto::SecretKey& key,
                                       std::uint64_t listed_size) {
  if (listed_size < MIN_RECORD_FILE || listed_size > MAX_RECORD_FILE) return std::nullopt;
  auto bytes = base::read_file_capped(path, MAX_RECORD_FILE);
  // Checked again because the file may have changed since it was listed. The lower bound also
  // makes the split at TAG_SIZE valid, so MIN_RECORD_FILE must not fall below the tag's size.
  if (!bytes || bytes->size() < MIN_RECORD_FILE || bytes->size() > MAX_RECORD_FILE) {
    return std::nullopt;
  }
  const ByteView file(*bytes);
  const ByteView body = file.subspan(TAG_SIZE);
  // The tag is verified before parsing, so the JSON parser sees only bytes tagged with this
  // identity's key. A record made under another identity stops here too.
  if (!crypto::hmac_sha256_verify(key.view(), body, file.first(TAG_SIZE))) return std::nullopt;
  auto record = parse_record(as_text(body));
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Refuses a "transfers" that is anything but a folder of its own: a link, or a file or FIFO in
// its place (which would otherwise fail deep inside with the system's "Not a directory").
Status check_transfers_dir(const std::filesystem::path& dir) {
  auto st = base::stat_no_follow(dir);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return fail(std::string(LINK_MESSAGE));
  return {};
}

// Keeps the newest MAX_DAMAGED_RECORDS records in `damaged`, by when each was last written.
void prune_damaged(const std::filesystem::path& damaged) {
  std::vector<std::pair<std::timespec, std::string>> stems;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(damaged, ec), end; !ec && it != end; it.increment(ec)) {
    auto stem = record_stem(it->path().filename().native());
    // A rename keeps the modification time, so this is the age of the record itself, not the time
    // it was set aside.
    auto st = base::stat_no_follow(it->path());
    if (stem && st) stems.emplace_back(st->st_mtim, std::move(*stem));
  }
  if (stems.size() <= MAX_DAMAGED_RECORDS) return;
  // Oldest first; the stem breaks ties so that the choice doesn't depend on the listing order.
  std::sort(stems.begin(), stems.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  // With three records over the limit this removes indices 0 to 2, each with its checkpoint.
  for (std::size_t i = 0; i + MAX_DAMAGED_RECORDS < stems.size(); ++i) {
    ::unlink((damaged / (stems[i].second + std::string(RECORD_EXTENSION))).c_str());
    ::unlink((damaged / (stems[i].second + std::string(PART_EXTENSION))).c_str());
  }
}

// Moves "<stem>.job" and its checkpoint into the folder of damaged records. False when nothing
// was moved (the record then stays where it was).
bool set_aside(const std::filesystem::path& dir, const std::string& stem) {
  const auto damaged = dir / DAMAGED_DIR;
  if (!base::make_private_dir(damaged)) return false;
  const std::string job = stem + std::string(RECORD_EXTENSION);
  // The record goes first: if this fails, its checkpoint has not been touched and the pair stays
  // together.
  if (!base::rename_replace(dir / job, damaged / job)) return false;
  const std::string part = stem + std::string(PART_EXTENSION);
  // There may be no checkpoint to move. A .part already in the damaged folder under this stem
  // would then belong to an earlier record, so it is removed rather than paired with the new one.
  if (!base::rename_replace(dir / part, damaged / part)) ::unlink((damaged / part).c_str());
  return true;
}

}  // namespace

// Builds the object as text, which fixes the key order and takes in the parts that are already
// serialized. Any part that fails to serialize fails the whole record.
Result<std::string> serialize_record(const Record& record) {
  auto local = json::dump_compact(json::Json(record.local));
  if (!local) return std::unexpected(local.error());
  auto agent = json::dump_compact(record.agent ? agent_request_json(*record.agent) : json::Json(nullptr));
  if (!agent) return std::unexpected(agent.error());
  auto meta = serialize_meta(record.meta);
  if (!meta) return std::unexpected(meta.error());
  auto payload = payload_json(record.payload);
  if (!payload) return std::unexpected(payload.error());
  std::string out;
  out.reserve(local->size() + agent->size() + meta->size() + payload->size() + 128);
  out += "{\"local\":" + *local;
  // Goes in without escaping, which relies on to_text giving only hex digits.
  out += ",\"peer\":\"" + record.peer.to_text() + "\"";
  out += ",\"agent\":" + *agent;
  out += ",\"meta\":" + *meta;
  out += record.accepted ? ",\"accepted\":true" : ",\"accepted\":false";
  out += ",\"payload\":" + *payload;
  if (record.placing) {
    json::Json placing = json::Json::object();
    placing["item"] = record.placing->item.string();
    placing["target"] = record.placing->target.string();
    auto text = json::dump_compact(placing);
    if (!text) return std::unexpected(text.error());
    out += ",\"placing\":" + *text;
  }
  out += "}";
  return out;
}

// Checks presence and types only. The rules on ids, hours, approval and file lists are applied by
// restore_record.
Result<Record> parse_record(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Json& root = *parsed;
  if (!root.is_object()) return invalid("expected an object");
  Record record;
  auto local = json::get_string(root, "local");
  if (!local) return std::unexpected(local.error());
  record.local = std::move(*local);
  auto peer_text = json::get_string(root, "peer");
  if (!peer_text) return std::unexpected(peer_text.error());
  auto peer = parse_endpoint_id(*peer_text);
  if (!peer) return std::unexpected(peer.error());
  record.peer = *peer;
  if (const json::Json* agent = json::find_member(root, "agent"); agent && !agent->is_null()) {
    auto request = read_agent_request(*agent);
    if (!request) return std::unexpected(request.error());
    record.agent = std::move(*request);
  }
  auto meta = json::require_member(root, "meta");
  if (!meta) return std::unexpected(meta.error());
  auto read = read_meta(**meta);
  if (!read) return std::unexpected(read.error());
  record.meta = std::move(*read);
  auto accepted = json::get_bool(root, "accepted");
  if (!accepted) return std::unexpected(accepted.error());
  record.accepted = *accepted;
  auto payload = json::require_member(root, "payload");
  if (!payload) return std::unexpected(payload.error());
  auto content = read_payload(**payload);
  if (!content) return std::unexpected(content.error());
  record.payload = std::move(*content);
  // Written only when set, so a missing key means none. Unlike "agent", a null here is refused.
  if (const json::Json* placing = json::find_member(root, "placing")) {
    if (!placing->is_object()) return invalid("\"placing\": expected an object");
    auto item = json::get_string(*placing, "item");
    if (!item) return std::unexpected(item.error());
    auto target = json::get_string(*placing, "target");
    if (!target) return std::unexpected(target.error());
    record.placing = Placing{std::move(*item), std::move(*target)};
  }
  return record;
}

crypto::SecretKey record_key(const crypto::KeyPair& identity) {
  return crypto::blake3_derive_key32(RECORD_KEY_CONTEXT, identity.secret.view());
}

// Makes the same checks of the Meta and the local id as restore_record, so a record that could not
// be restored for those reasons is never written. An error from the checks leaves an earlier file
// of this record as it was.
Result<PendingWrite> save_record(const Record& record, const Core& core) {
  if (auto valid = validate_meta(record.meta); !valid) return std::unexpected(valid.error());
  if (!is_random_id(record.local)) return fail("Invalid transfer ID.");
  const auto dir = transfers_dir(core.data_dir);
  // A missing folder is an error here: load_records creates it, this function doesn't.
  if (auto checked = check_transfers_dir(dir); !checked) return std::unexpected(checked.error());

  auto json_text = serialize_record(record);
  if (!json_text) return std::unexpected(json_text.error().wrapped(std::string(SAVE_FAILED)));
  // The tag counts towards the limit because loading compares the whole file's size; a larger file
  // would be set aside at the next start.
  if (TAG_SIZE + json_text->size() > MAX_RECORD_FILE) return fail("Too many long file names.");
  // Reserves room for the tag, which covers the JSON only and is copied in once computed: 400
  // bytes of JSON make a file of 432, with the text starting at offset 32.
  Bytes file(TAG_SIZE, 0);
  file.insert(file.end(), json_text->begin(), json_text->end());
  const auto key = record_key(core.identity);
  const auto tag = crypto::hmac_sha256(key.view(), as_bytes(*json_text));
  std::memcpy(file.data(), tag.data(), TAG_SIZE);

  return core.store().write(dir, record.local + std::string(RECORD_EXTENSION), std::move(file),
                            std::string(SAVE_FAILED));
}

// Appends a job for each record that can be restored and returns how many files were set aside as
// damaged. `jobs` has to hold the transfer history already, since a record is recognized as ended
// by finding its id there.
Result<std::size_t> load_records(const std::filesystem::path& data_dir, const crypto::KeyPair& identity,
                                 const Profile& profile, std::vector<Job>& jobs, RecordLoad load) {
  const auto dir = transfers_dir(data_dir);
  // Checked before creating, so that a link or file in the folder's place is refused, and again
  // afterwards, when a missing folder is no longer acceptable.
  if (auto present = check_transfers_dir(dir); !present && present.error().code != ENOENT) {
    return std::unexpected(present.error());
  }
  if (auto made = base::make_private_dir(dir); !made) return std::unexpected(made.error());
  if (auto checked = check_transfers_dir(dir); !checked) return std::unexpected(checked.error());
  const auto key = record_key(identity);

  std::error_code ec;
  std::filesystem::directory_iterator listing(dir, ec);
  if (ec) return fail(Error::system(ec.value()));
  std::size_t restored = 0;
  std::vector<std::string> damaged;
  // Stepped with an error code: a read error while listing ends the listing with `ec` set, and
  // stops start-up with that error.
  for (; listing != std::filesystem::directory_iterator(); listing.increment(ec)) {
    const auto& entry = *listing;
    auto stem = record_stem(entry.path().filename().native());
    if (!stem) continue;
    auto file = base::stat_no_follow(entry.path());
    if (!file || S_ISDIR(file->st_mode) || S_ISLNK(file->st_mode)) continue;
    const bool ended = std::any_of(jobs.begin(), jobs.end(),
                                   [&](const Job& job) { return job.view.id == *stem; });
    // The transfer ended but its record outlived it, as when the program stops between writing the
    // history and removing the file. Restoring it would start the transfer again.
    if (ended) {
      if (load.delete_ended) delete_record(data_dir, *stem);
      continue;
    }
    // Records over the limit stay on disk for a later start. The loop goes on so that those of
    // ended jobs are still found.
    if (restored >= MAX_RESTORED_RECORDS) continue;
    auto record = read_record_file(entry.path(), key, static_cast<std::uint64_t>(file->st_size));
    // The tag doesn't cover the file name, so a valid record copied to another id's name is caught
    // by this comparison.
    if (!record || record->local != *stem) {
      damaged.push_back(*stem);
      continue;
    }
    // restore_record refuses these too, but its refusal counts as damage; testing first keeps an
    // intact record of a former friend out of the damaged folder.
    if (!is_friend(profile.contacts, record->peer)) {
      if (load.delete_ended) delete_record(data_dir, *stem);
      continue;
    }
    auto job = restore_record(*record, profile.contacts);
    if (!job) {
      damaged.push_back(*stem);
      continue;
    }
    jobs.push_back(std::move(*job));
    ++restored;
  }
  // Jobs appended before the error remain in `jobs`, and nothing has been set aside yet.
  if (ec) return fail(Error::system(ec.value()));
  // Moved after the listing, which a rename in the listed folder could disturb.
  std::size_t moved = 0;
  for (const auto& stem : damaged) moved += set_aside(dir, stem) ? 1 : 0;
  if (moved > 0) prune_damaged(dir / DAMAGED_DIR);
  return moved;
}

// Rebuilds a job from its record without touching the disk. The payload decides the direction: a
// receive waits, paused, for the sender to offer again, while a send is marked for delivery.
Result<Job> restore_record(const Record& record, const std::map<EndpointId, Contact>& contacts) {
  if (auto valid = validate_meta(record.meta); !valid) return std::unexpected(valid.error());
  if (!is_random_id(record.local)) return fail("Invalid transfer ID.");
  auto contact = contacts.find(record.peer);
  if (contact == contacts.end() || contact->second.status != ContactStatus::Friend) {
    return fail("Unknown contact.");
  }
  const std::string& name = contact->second.name;

  Job job;
  if (const auto* receive = std::get_if<ReceivePayload>(&record.payload)) {
    // The job goes straight to receiving without asking the user, so the record has to show that
    // the offer was accepted.
    if (!record.accepted) return fail("Missing transfer approval.");
    if (auto valid = files::validate_manifest(receive->manifest); !valid) {
      return std::unexpected(valid.error());
    }
    job = new_job(record.peer, name, receive->manifest);
    // new_job was given no answer sender and so made an outgoing job; the direction is corrected
    // here. Receiving and paused is the state `interrupted` leaves, which `resumed` ends.
    job.view.incoming = true;
    job.view.paused = true;
    job.view.phase = Phase::Receiving;
  } else {
    const auto& send = std::get<SendPayload>(record.payload);
    // The sender's local id is also the transfer id both peers use, so the two must match. A
    // receive has no such rule.
    if (record.meta.id != record.local) return fail("Invalid outgoing transfer.");
    if (auto valid = files::validate_prepared(send.prepared); !valid) {
      return std::unexpected(valid.error());
    }
    job = new_job(record.peer, name, send.prepared.manifest);
    // Until delivery starts no task drives this job, and cancel_job has to finish it itself.
    job.deliver = true;
    for (const auto& pick : gallery::pick_preview_images(send.prepared)) {
      job.sources.emplace_back(pick.index, pick.source.get().path);
    }
    job.view.paused = record.accepted;
  }
  // Replaces the id from new_job: the names of the record and checkpoint files are built from this
  // one.
  job.view.id = record.local;
  set_job_meta(record.meta, job);
  // Has to follow set_job_meta, which fills in the expiry again; an accepted transfer no longer
  // expires.
  if (record.accepted) job.view.expires.reset();
  job.agent = record.agent;
  job.record = record;
  return job;
}

namespace {
std::vector<std::filesystem::path> record_files(const std::filesystem::path& data_dir, std::string_view id) {
  return {transfers_dir(data_dir) / (std::string(id) + std::string(RECORD_EXTENSION)), part_path(data_dir, id)};
}
}  // namespace

void delete_record(const std::filesystem::path& data_dir, std::string_view id) {
  // The id becomes part of a path, so one such as "../x" must not get as far as unlink. A file
  // that is already gone is ignored.
  if (!is_random_id(id)) return;
  for (const auto& file : record_files(data_dir, id)) ::unlink(file.c_str());
}

// Removes the same files through the store that also takes save_record's writes. load_records has
// no Core and deletes directly.
void queue_delete_record(const Core& core, std::string_view id) {
  if (is_random_id(id)) core.store().remove(record_files(core.data_dir, id));
}

// Doesn't check `id`; a caller that writes or deletes by this path has to do so first.
std::filesystem::path part_path(const std::filesystem::path& data_dir, std::string_view id) {
  return transfers_dir(data_dir) / (std::string(id) + std::string(PART_EXTENSION));
}

}  // namespace ostrel::model
