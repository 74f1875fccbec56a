/*
 * Checks the life of a saved transfer record: save_record writes an HMAC tag followed by JSON
 * under "transfers", and a later load turns it back into a Job, moves it to "damaged", deletes it
 * or leaves it alone. The fixture keeps one Core running while restart loads a second one from the
 * same data directory, so a test can compare what was saved with what a fresh start makes of it.
 * save_record is called with the state lock held, and the fixture waits for the write after
 * releasing it. The last tests call parse_record and serialize_record directly, on JSON without a
 * tag.
 */
#include "model/outbox/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/codecs.hpp"
#include "model/friends.hpp"
#include "model/helpers.hpp"
#include "model/history.hpp"
#include "model/jobs.hpp"
#include "model/model_fixture.hpp"

namespace ostrel::model {
namespace {

using testing::Installation;
using testing::read_text;
using testing::seeded_id;
using testing::write_text;

// The seed is fixed, so the id is the same on every run. SetUp makes it a friend, which a record's
// peer has to be for its transfer to be restored.
const EndpointId BO = seeded_id(1);

// An outgoing record that a start accepts. The local id and the meta id must be equal, as a record
// where they differ is set aside. Entries and sources run in parallel: source 0 is the file behind
// entry 0.
Record send_record(bool accepted = false) {
  Record record;
  record.local = random_id();
  record.peer = BO;
  record.meta = Meta{record.local, "for you", 12, std::uint64_t{1'700'000'000}};
  record.accepted = accepted;
  files::Prepared prepared;
  prepared.manifest.entries = {{"a.png", 5}, {"notes.txt", 3}};
  prepared.sources = {{"/home/ann/a.png", std::nullopt}, {"/home/ann/notes.txt", std::nullopt}};
  record.payload = SendPayload{std::move(prepared)};
  return record;
}

// An incoming record that a start accepts. Here the meta id is separate from the local one and
// comes back as the job's shared id, while accepted must be true. The entry without a size is the
// folder that holds the second entry.
Record receive_record() {
  Record record;
  record.local = random_id();
  record.peer = BO;
  record.meta = Meta{random_id(), "", 24, std::uint64_t{1'700'000'000}};
  record.accepted = true;
  record.payload = ReceivePayload{files::Manifest{{{"Photos", std::nullopt}, {"Photos/x.jpg", 9}}}};
  return record;
}

// Runs a command and gives its standard output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // A pipe that can't be opened gives an empty string, the same as a command that prints nothing,
  // so callers have to check the output before they use it.
  if (!pipe) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// Gives each test a fresh installation named Ann, with one friend and one outgoing request among
// its contacts, and helpers to save a record and start again from the files.
class RecordTest : public ::testing::Test {
 protected:
  // The contacts decide what a start does with a record: seeded_id(1) is a friend, so its records
  // are restored, while seeded_id(2) is still an outgoing request, so its records are deleted.
  // Tests use seeded_id(3) for a peer that is no contact at all.
  void SetUp() override {
    ASSERT_TRUE(ostrel::testing::run_task(edit_profile(*core_, [](Profile& p) -> Status {
      p.contacts[BO] = Contact{"Bo", ContactStatus::Friend, std::nullopt};
      p.contacts[seeded_id(2)] = Contact{"Cy", ContactStatus::Outgoing, "BBBBBBBBBBBBBBBBBBBBBA"};
      return {};
    })));
  }
  std::filesystem::path transfers() const { return home_.data() / "transfers"; }
  std::filesystem::path file_of(const Record& record) const { return transfers() / (record.local + ".job"); }
  void save(const Record& record) {
    PendingWrite pending;
    {
      // The lock covers save_record but ends with this block, before the result of the write is
      // awaited below. The pending write is moved out so that it outlives the block.
      auto state = core_->lock();
      auto saved = save_record(record, *core_);
      ASSERT_TRUE(saved) << saved.error().describe();
      pending = std::move(*saved);
    }
    auto written = ostrel::testing::run_task(pending.result());
    ASSERT_TRUE(written) << written.error().describe();
  }
  // The jobs a fresh start restores from the records.
  std::vector<Job> restart() {
    // The first Core is still alive, so its store is flushed before a second one reads the same
    // files. A load that fails is reported here and gives no jobs, so a caller that expects an
    // empty list still ends up in a failed test.
    core_->store().flush();
    auto core = home_.load();
    EXPECT_TRUE(core) << core.error().describe();
    if (!core) return {};
    std::vector<Job> jobs;
    auto state = (*core)->lock();
    // The jobs are moved out under the lock because the second Core goes away when this function
    // returns.
    for (Job& job : state->jobs) jobs.push_back(std::move(job));
    return jobs;
  }

  // The order of these two members matters: core_ is made from home_, and its event sink points
  // into home_'s recorder. Members are destroyed in reverse, so this member's reference to the
  // Core is dropped while the recorder still exists.
  Installation home_;
  std::shared_ptr<Core> core_ = home_.named("Ann");
};

TEST_F(RecordTest, isAnHmacTagOverTheCompactJson) {
  const Record record = send_record();
  save(record);
  const std::string file = read_text(file_of(record));
  // The tag takes the first 32 bytes and the JSON is the rest, with no separator or length between
  // them.
  const std::string body = file.substr(32);
  EXPECT_EQ(body, *serialize_record(record));
  EXPECT_TRUE(body.starts_with("{\"local\":\"" + record.local + "\",\"peer\":\"" + BO.to_text() +
                               "\",\"agent\":null,\"meta\":{\"id\":\"" + record.local +
                               "\",\"note\":\"for you\",\"hours\":12,\"offered\":1700000000},"
                               "\"accepted\":false,\"payload\":{\"Send\":{\"manifest\":"));
  // The record names local paths and a peer, so its owner alone may read or write it.
  struct stat st {};
  ASSERT_EQ(::stat(file_of(record).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string key = base::hex_encode(record_key(core_->identity).view());
  // The openssl tool computes the tag independently of the program's own HMAC code. tail counts
  // from 1, so +33 skips exactly the 32 bytes of the tag.
  const std::string output = run("tail -c +33 '" + file_of(record).string() +
                                 "' | openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key);
  // openssl prints a label, then "= " and the digest in hex, where 32 bytes make 64 digits. If the
  // tool can't run there is no "= " to find, and the test stops here with the output shown.
  const auto at = output.find("= ");
  ASSERT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.substr(at + 2, 64), base::hex_encode(as_bytes(file).first(32)));

  auto parsed = parse_record(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, record);
}

TEST_F(RecordTest, restoresOutgoingAndIncomingTransfersUnderTheirIds) {
  const Record queued = send_record(false);
  const Record accepted = send_record(true);
  Record incoming = receive_record();
  // The agent request is set on one record only, to show that it survives the restart. The
  // outgoing records carry none and are written with "agent":null.
  incoming.agent = AgentRequest{"k", "f"};
  save(queued);
  save(accepted);
  save(incoming);

  auto jobs = restart();
  ASSERT_EQ(jobs.size(), 3u);
  for (const Job& job : jobs) {
    EXPECT_TRUE(job.record);
    EXPECT_EQ(job.view.name, "Bo");
    // Jobs are matched by id because the test relies on no order among restored jobs.
    if (job.view.id == incoming.local) {
      EXPECT_TRUE(job.view.incoming);
      EXPECT_TRUE(job.view.paused);
      EXPECT_EQ(job.view.phase, Phase::Receiving);
      EXPECT_EQ(job.view.shared, incoming.meta.id);
      EXPECT_EQ(job.view.hours, 24);
      // The record has both an offer time and 24 hours, which would give an expiry, but a receive
      // that was already approved doesn't lapse.
      EXPECT_FALSE(job.view.expires);
      EXPECT_EQ(job.agent, incoming.agent);
      EXPECT_FALSE(job.deliver);
    } else {
      // The two outgoing records differ only in id and acceptance. Both come back queued for
      // delivery, but the accepted one is paused, while the other one keeps its expiry:
      // 1,700,000,000 plus 12 times 3600 seconds is 1,700,043,200.
      const bool was_accepted = job.view.id == accepted.local;
      EXPECT_TRUE(job.view.id == queued.local || was_accepted);
      EXPECT_FALSE(job.view.incoming);
      EXPECT_EQ(job.view.phase, Phase::Queued);
      EXPECT_TRUE(job.deliver);
      EXPECT_EQ(job.view.paused, was_accepted);
      EXPECT_EQ(job.view.note, "for you");
      // An accepted offer no longer lapses.
      EXPECT_EQ(job.view.expires, was_accepted ? std::nullopt : std::optional<std::uint64_t>(1'700'043'200));
      EXPECT_EQ(job.sources, (std::vector<ItemPath>{{0, "/home/ann/a.png"}}));
    }
  }
}

// A record that can never be restored used to stay where it was, unnoticed, and its checkpoint
// (up to the file's size) with it; it is moved aside unchanged. Files that are not named as
// records stay.
TEST_F(RecordTest, setsAsideRecordsItCannotTrustAndLeavesOtherFiles) {
  // A second installation has its own identity and so its own record key. A tag made there is well
  // formed but doesn't match under Ann's key.
  Installation stranger_home;
  auto stranger = stranger_home.named("Zed");
  std::filesystem::create_directories(transfers());

  struct Case {
    const char* what;
    std::function<std::filesystem::path()> make;  // writes one file, returns it
    bool set_aside = true;
  };
  // Changes the file after the tag was made and writes it back without a new one, so a changed
  // body no longer matches. The cases that pass an empty change keep a valid tag: there the
  // refusal has to come from what the record says. A size of 32 bytes leaves a tag with no JSON,
  // and 33 leaves one byte of it.
  auto saved_then = [&](Record record, std::function<void(std::string&)> change) {
    save(record);
    std::string bytes = read_text(file_of(record));
    change(bytes);
    write_text(file_of(record), bytes);
    return file_of(record);
  };
  const Case cases[] = {
      {"one byte of the JSON changed",
       [&] { return saved_then(send_record(), [](std::string& b) { b[40] ^= 1; }); }},
      {"tag of another identity",
       [&] {
         Record record = send_record();
         auto state = stranger->lock();
         EXPECT_TRUE(save_record(record, *stranger));
         // The pending write is not awaited here, so the store is flushed to have the file in
         // place before it is copied.
         stranger->store().flush();
         std::filesystem::copy_file(stranger_home.data() / "transfers" / (record.local + ".job"), file_of(record));
         return file_of(record);
       }},
      {"32 bytes", [&] { return saved_then(send_record(), [](std::string& b) { b.resize(32); }); }},
      {"33 bytes", [&] { return saved_then(send_record(), [](std::string& b) { b.resize(33); }); }},
      {"one byte over 64 MiB",
       [&] { return saved_then(send_record(), [](std::string& b) { b.resize(MAX_RECORD_FILE + 1, ' '); }); }},
      {"outgoing transfer id differs",
       [&] {
         Record record = send_record();
         // save_record accepts this record, so the mismatch between local and meta id is found at
         // the start, behind a valid tag.
         record.meta.id = random_id();
         return saved_then(record, [](std::string&) {});
       }},
      {"incoming without approval",
       [&] {
         Record record = receive_record();
         record.accepted = false;
         return saved_then(record, [](std::string&) {});
       }},
      {"stem of 21 characters",
       [&] {
         // Ids have 22 characters, so dropping the first gives a stem that can't be an id. The
         // start leaves such a file in place even though its content is a valid record.
         const Record record = send_record();
         save(record);
         auto renamed = transfers() / (record.local.substr(1) + ".job");
         std::filesystem::rename(file_of(record), renamed);
         return renamed;
       },
       false},
      {"extension in capitals",
       [&] {
         const Record record = send_record();
         save(record);
         auto renamed = transfers() / (record.local + ".JOB");
         std::filesystem::rename(file_of(record), renamed);
         return renamed;
       },
       false},
      {"stem other than its id",
       [&] {
         // The new name has the form of a record's name, so the start does look inside, and it
         // sets the file aside because the id there is another one. Otherwise a job could be
         // restored under an id that doesn't lead back to its file.
         const Record record = send_record();
         save(record);
         auto renamed = transfers() / (random_id() + ".job");
         std::filesystem::rename(file_of(record), renamed);
         return renamed;
       }},
  };
  for (const auto& c : cases) {
    const auto path = c.make();
    // Read before the restart, so that the comparison below proves the bytes were moved unchanged,
    // wrong tag included.
    const std::string before = read_text(path);
    EXPECT_TRUE(restart().empty()) << c.what;
    const auto kept = c.set_aside ? transfers() / "damaged" / path.filename() : path;
    EXPECT_EQ(std::filesystem::exists(path), !c.set_aside) << c.what;
    EXPECT_EQ(read_text(kept), before) << c.what;
    // Removed so that the next case starts with no record of this one left over.
    std::filesystem::remove(kept);
  }
}

// A lost friends.json made every saved transfer look like one with a stranger, and the start
// deleted each record with its checkpoint; they are kept for when the friend is known again.
TEST_F(RecordTest, aMissingFriendsListBesideTheIdentityDeletesNoRecord) {
  const Record record = send_record();
  save(record);
  write_text(part_path(home_.data(), record.local), "spool");
  const std::string friends = read_text(home_.data() / "friends.json");
  // Without the list no peer is known, which is different from a list that lacks this peer: in
  // that case the record and its checkpoint are deleted.
  std::filesystem::remove(home_.data() / "friends.json");

  EXPECT_TRUE(restart().empty());
  EXPECT_TRUE(std::filesystem::exists(file_of(record)));
  EXPECT_EQ(read_text(part_path(home_.data(), record.local)), "spool");

  // With the list back, the same untouched file is restored, so the start in between had not
  // altered it in a way that matters.
  write_text(home_.data() / "friends.json", friends);
  auto jobs = restart();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].view.id, record.local);
}

TEST_F(RecordTest, aSetAsideRecordTakesItsCheckpointAndTheOldestBeyondSixteenGo) {
  // Sixteen records set aside at earlier starts, written an hour apart, oldest first.
  const auto damaged = transfers() / "damaged";
  std::filesystem::create_directories(damaged);
  std::vector<std::string> earlier;
  const auto long_ago = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 16; ++i) {
    earlier.push_back(random_id());
    write_text(damaged / (earlier.back() + ".job"), "old");
    write_text(damaged / (earlier.back() + ".part"), "old spool");
    // Only the .job file is given an old time, from 24 hours ago for the first to 9 hours ago for
    // the last. The .part files keep the current time, so the age of a pair has to be taken from
    // its record.
    std::filesystem::last_write_time(damaged / (earlier.back() + ".job"), long_ago + std::chrono::hours(i));
  }
  const Record record = send_record();
  save(record);
  // At 21 bytes the text is shorter than a tag, so the record can't be checked at all.
  write_text(file_of(record), "not a record any more");
  write_text(part_path(home_.data(), record.local), "spool");

  // Drops the events from setting up, since both Cores report to the same recorder and the count
  // below must cover the restart alone.
  home_.recorder.take();
  EXPECT_TRUE(restart().empty());
  EXPECT_FALSE(std::filesystem::exists(file_of(record)));
  EXPECT_FALSE(std::filesystem::exists(part_path(home_.data(), record.local)));
  EXPECT_EQ(read_text(damaged / (record.local + ".job")), "not a record any more");
  EXPECT_EQ(read_text(damaged / (record.local + ".part")), "spool");
  EXPECT_FALSE(std::filesystem::exists(damaged / (earlier[0] + ".job")));
  EXPECT_FALSE(std::filesystem::exists(damaged / (earlier[0] + ".part")));
  // Setting one aside makes seventeen, so exactly one pair goes. The fifteen left here and the new
  // one make sixteen.
  for (std::size_t i = 1; i < earlier.size(); ++i) EXPECT_TRUE(std::filesystem::exists(damaged / (earlier[i] + ".job")));

  // Said once, as a notice; the next start finds nothing new to say.
  auto events = home_.recorder.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Notice>(events[0]).text, RECORDS_DAMAGED);
  EXPECT_TRUE(restart().empty());
  EXPECT_TRUE(home_.recorder.take().empty());
}

TEST_F(RecordTest, deletesRecordsOfEndedTransfersAndFormerFriends) {
  // Three reasons to delete a record, each with a checkpoint that must go with it: its id is
  // already in the history, its peer is no contact, or its peer has not become a friend yet.
  const Record ended = send_record();
  const Record stranger = [] {
    Record r = send_record();
    r.peer = seeded_id(3);  // not a contact
    return r;
  }();
  const Record pending = [] {
    Record r = send_record();
    r.peer = seeded_id(2);  // an outgoing request
    return r;
  }();
  for (const Record* r : {&ended, &stranger, &pending}) {
    save(*r);
    write_text(part_path(home_.data(), r->local), "spool");
  }
  {
    // The ended transfer is in the history.
    Job finished = new_job(BO, "Bo", files::Manifest{{{"a.png", 5}}});
    // Sharing the record's id is what links the history entry to the record left on disk.
    finished.view.id = ended.local;
    // The lock is a temporary that ends with this statement, so finish_job runs without it being
    // held here.
    core_->lock()->jobs.push_back(std::move(finished));
    finish_job(*core_, ended.local, Outcome::done());
  }
  auto jobs = restart();
  ASSERT_EQ(jobs.size(), 1u);  // the history entry only
  for (const Record* r : {&ended, &stranger, &pending}) {
    EXPECT_FALSE(std::filesystem::exists(file_of(*r)));
    EXPECT_FALSE(std::filesystem::exists(part_path(home_.data(), r->local)));
  }
}

TEST_F(RecordTest, restoresSixteenOfTwentyAndKeepsTheRest) {
  for (int i = 0; i < 20; ++i) save(send_record());
  EXPECT_EQ(restart().size(), 16u);
  std::size_t files = 0;
  // The iterator doesn't go into subfolders, so a record moved to "damaged" would lower the count.
  // The four beyond the limit of sixteen therefore stay where they were.
  for (const auto& entry : std::filesystem::directory_iterator(transfers())) files += entry.is_regular_file();
  EXPECT_EQ(files, 20u);
}

TEST_F(RecordTest, saveRefusesWithItsMessages) {
  Record bad_id = send_record();
  bad_id.local = "short";
  // Both ids are set to the same text, so the refusal is about the form of the id and not about a
  // mismatch between the two.
  bad_id.meta.id = bad_id.local;
  Record bad_hours = send_record();
  bad_hours.meta.hours = 2;
  Record huge = send_record();
  // This one path is already longer than the largest allowed file, so the record is too large
  // whatever else it holds.
  std::get<SendPayload>(huge.payload).prepared.sources[0].path = "/" + std::string(MAX_RECORD_FILE, 'a');
  struct Case {
    const char* what;
    const Record* record;
    std::string message;
  };
  const Case cases[] = {
      {"bad id", &bad_id, "Invalid transfer ID."},
      {"bad hours", &bad_hours, "Invalid expiry."},
      {"too large", &huge, "Too many long file names."},
  };
  for (const auto& c : cases) {
    auto state = core_->lock();
    auto saved = save_record(*c.record, *core_);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().message, c.message) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(file_of(huge)));

  // A missing folder fails with the system's error.
  std::filesystem::remove_all(transfers());
  {
    auto state = core_->lock();
    // save_record doesn't create the folder, so the missing path comes back as ENOENT.
    auto missing = save_record(send_record(), *core_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);
  }
  // A link in its place is refused, here and at the next start.
  std::filesystem::create_directories(home_.data() / "elsewhere");
  // The link leads to a real, usable folder, so it is refused for being a link and not for a
  // broken target.
  std::filesystem::create_directory_symlink(home_.data() / "elsewhere", transfers());
  {
    auto state = core_->lock();
    EXPECT_EQ(save_record(send_record(), *core_).error().message, LINK_MESSAGE);
  }
  auto refused = home_.load();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, LINK_MESSAGE);
}

// A file or a FIFO in the place of "transfers" stopped the start with the system's "Not a
// directory"; like a link, it now gets the message that says what to do.
TEST_F(RecordTest, anythingButAFolderInPlaceOfTransfersIsRefusedLikeALink) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case cases[] = {
      {"a regular file", [](const std::filesystem::path& p) { write_text(p, "x"); }},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to a folder",
       [this](const std::filesystem::path& p) {
         std::filesystem::create_directories(home_.data() / "elsewhere");
         std::filesystem::create_directory_symlink(home_.data() / "elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    // On a link, remove_all removes the link and leaves its target, so this clears the place for
    // each kind in turn. On the first pass it removes the real folder.
    std::filesystem::remove_all(transfers());
    c.make(transfers());
    {
      auto state = core_->lock();
      auto refused = save_record(send_record(), *core_);
      ASSERT_FALSE(refused) << c.what;
      EXPECT_EQ(refused.error().message, LINK_MESSAGE) << c.what;
    }
    auto load = home_.load();
    ASSERT_FALSE(load) << c.what;
    EXPECT_EQ(load.error().message, LINK_MESSAGE) << c.what;
  }
}

TEST_F(RecordTest, deleteRecordLooksOnlyAtRandomIds) {
  std::filesystem::create_directories(transfers());
  write_text(transfers() / "short.job", "x");
  // "short" doesn't have the form of an id, so the file of that name stays. part_path makes no
  // such check and simply builds the name.
  delete_record(home_.data(), "short");
  EXPECT_TRUE(std::filesystem::exists(transfers() / "short.job"));
  EXPECT_EQ(part_path(home_.data(), "anything"), transfers() / "anything.part");
}

TEST(RecordJsonTest, refusesOtherShapes) {
  const std::string peer = BO.to_text();
  const std::string meta = R"({"id":"AQAAAAAAAAAAAAAAAAAAAA","note":"","hours":12})";
  // Builds a record whose "agent" is left out, and whose meta leaves out "offered", to show that
  // both may be absent. The extra text lands after the payload, inside the outer object.
  auto record = [&](const std::string& payload, const std::string& extra = "") {
    return R"({"local":"AQAAAAAAAAAAAAAAAAAAAA","peer":")" + peer + R"(","meta":)" + meta +
           R"(,"accepted":true,"payload":)" + payload + extra + "}";
  };
  const std::string manifest = R"({"entries":[{"path":"a","bytes":1}]})";
  EXPECT_TRUE(parse_record(record(R"({"Receive":)" + manifest + "}")));
  // An unknown key is skipped, but an unknown payload kind, a payload that is a bare string, a
  // repeated key and a peer that isn't an endpoint id are each refused.
  EXPECT_TRUE(parse_record(record(R"({"Receive":)" + manifest + "}", R"(,"other":1)")));
  EXPECT_FALSE(parse_record(record(R"({"Other":)" + manifest + "}")));
  EXPECT_FALSE(parse_record(record(R"("Receive")")));
  EXPECT_FALSE(parse_record(record(R"({"Receive":)" + manifest + "}", R"(,"accepted":true)")));
  EXPECT_FALSE(parse_record(R"({"local":"AQAAAAAAAAAAAAAAAAAAAA","peer":"xyz","meta":)" + meta +
                            R"(,"accepted":true,"payload":{"Receive":)" + manifest + "}}"));
}

// A receive being moved into place notes where its item goes. A record without the note reads as
// it always did, one with it reads back the same, and a reader that doesn't know the key skips
// it as it skips any other.
TEST(RecordJsonTest, aPlacingNoteIsOptionalAndReadsBack) {
  const std::string peer = BO.to_text();
  // The outer object is left open so that a note, or just the closing brace, can be appended. This
  // fixes "placing" as the last key.
  const std::string body = R"({"local":"AQAAAAAAAAAAAAAAAAAAAA","peer":")" + peer +
                           R"(","agent":null,"meta":{"id":"AQAAAAAAAAAAAAAAAAAAAA","note":"","hours":12,"offered":null},)"
                           R"("accepted":true,"payload":{"Receive":{"entries":[{"path":"a","bytes":1}]}})";
  auto plain = parse_record(body + "}");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->placing);
  // An absent note is left out altogether, unlike "agent" and "offered", which are written as
  // null.
  EXPECT_EQ(*serialize_record(*plain), body + "}") << "unchanged without a note";

  Record noted = *plain;
  noted.placing = Placing{"/dl/.ostrel-Ab12Cd/a", "/dl/a"};
  const std::string text = *serialize_record(noted);
  EXPECT_EQ(text, body + R"(,"placing":{"item":"/dl/.ostrel-Ab12Cd/a","target":"/dl/a"}})");
  EXPECT_EQ(parse_record(text), noted);
  // The note itself may be missing, but one that is there must be an object with both paths: a
  // string or an item without a target makes the whole record unreadable.
  EXPECT_FALSE(parse_record(body + R"(,"placing":"/dl/a"})"));
  EXPECT_FALSE(parse_record(body + R"(,"placing":{"item":"/dl/x"}})"));
}

}  // namespace
}  // namespace ostrel::model
