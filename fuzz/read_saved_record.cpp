// libFuzzer target: a saved transfer record. The input is read as a record's JSON, and as the
// body of "<id>.job" in a data folder of the target's own, tagged with the identity's record key
// as the writer tags it (so that the reader gets past the tag) and loaded beside a checkpoint.
// What reads must be written again and read back the same; a record that loads comes back the
// same after it is saved and loaded again; one that can't be restored is moved aside whole, with
// its checkpoint, never lost.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hmac.hpp"
#include "fixtures.hpp"
#include "model/endpoint_id.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "model/profile.hpp"

namespace model = ostrel::model;
namespace fs = std::filesystem;
using ostrel::Bytes;

namespace {

constexpr std::string_view CHECKPOINT = "checkpoint bytes";

// The file the writer makes of `body`: its tag, then the body.
std::string tagged(const ostrel::crypto::KeyPair& identity, std::string_view body) {
  const auto tag = ostrel::crypto::hmac_sha256(model::record_key(identity).view(), ostrel::as_bytes(body));
  std::string out(reinterpret_cast<const char*>(tag.data()), tag.size());
  out += body;
  return out;
}

struct Folder {
  fs::path data;
  ostrel::crypto::KeyPair identity = ostrel::fuzzing::fixed_key_pair(1);
  model::Profile profile;
  std::string id = ostrel::fuzzing::fixed_transfer_id();

  fs::path transfers() const { return data / model::TRANSFERS_DIR; }
  fs::path job() const { return transfers() / (id + ".job"); }
  fs::path part() const { return model::part_path(data, id); }
  fs::path damaged(std::string_view extension) const {
    return transfers() / model::DAMAGED_DIR / (id + std::string(extension));
  }

  // Loads a folder holding only `file` as the record and a checkpoint beside it.
  std::vector<model::Job> load(std::string_view file, std::size_t& moved) const {
    fs::remove_all(transfers());
    fs::create_directories(transfers());
    ostrel::fuzzing::put_file(job(), file);
    ostrel::fuzzing::put_file(part(), CHECKPOINT);
    std::vector<model::Job> jobs;
    auto loaded = model::load_records(data, identity, profile, jobs);
    if (!loaded) std::abort();  // a folder of its own, readable: nothing to fail on
    moved = *loaded;
    return jobs;
  }
};

const Folder& folder() {
  static const Folder made = [] {
    Folder f;
    f.data = ostrel::fuzzing::scratch_folder();
    const auto peer = model::endpoint_id_from_bytes(ostrel::fuzzing::fixed_key_pair(2).public_key).value();
    f.profile.contacts[peer] = model::Contact{"Sam", model::ContactStatus::Friend, std::nullopt};
    return f;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto record = model::parse_record(input);
  if (record) {
    auto written = model::serialize_record(*record);
    if (!written) std::abort();
    auto again = model::parse_record(*written);
    if (!again || *again != *record) std::abort();
  }

  const Folder& f = folder();
  std::size_t moved = 0;
  const std::string file = tagged(f.identity, input);
  auto jobs = f.load(file, moved);
  if (jobs.size() > 1 || moved > 1 || (jobs.size() == 1 && moved == 1)) std::abort();
  if (moved == 1) {
    const bool kept_whole = ostrel::fuzzing::file_text(f.damaged(".job")) == file &&
                            ostrel::fuzzing::file_text(f.damaged(".part")) == CHECKPOINT;
    if (!kept_whole || fs::exists(f.job())) std::abort();
    return 0;
  }
  // A record that neither reads nor names its own file must have been moved aside.
  if (!record || record->local != f.id) std::abort();
  if (jobs.empty()) return 0;  // not a friend's transfer
  // A restored record is one the reader took, and comes back the same when saved again.
  const model::Job& job = jobs.front();
  if (!record || !job.record || *job.record != *record || job.view.id != f.id) std::abort();
  auto saved = model::serialize_record(*job.record);
  if (!saved) std::abort();
  auto reloaded = f.load(tagged(f.identity, *saved), moved);
  if (moved != 0 || reloaded.size() != 1 || !reloaded.front().record || *reloaded.front().record != *job.record) {
    std::abort();
  }
  return 0;
}
