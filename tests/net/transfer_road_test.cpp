// Direct offers (kinds 2 to 5) over a real loopback connection: the sending attempt on one Core,
// the receiving side on another, the receiver's user answering through the job table.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>

#include <fstream>
#include <sstream>

#include "files/send_list.hpp"
#include "model/jobs.hpp"
#include "model/meta.hpp"
#include "model/outbox/record.hpp"
#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "net/receive_offer.hpp"
#include "net/reliable/send.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;

// Read in binary, so that no line ending is converted before the comparison. A file that can't be
// opened gives an empty string.
std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One end of the connection, with its own sandbox: "data" belongs to the Core, and "Downloads"
// receives the files. The other end is entered as a friend from the start, so no friend request
// has to come first.
struct Side {
  testing::Sandbox dir;
  crypto::KeyPair keys;
  model::EndpointId id;
  std::shared_ptr<model::Core> core;

  Side(const crypto::KeyPair& own, const model::EndpointId& peer, const std::string& peer_name)
      : keys(own), id{own.public_key} {
    std::filesystem::create_directories(dir.path() / "data" / model::TRANSFERS_DIR);
    std::filesystem::create_directories(dir.path() / "Downloads");
    model::CoreState state;
    // Points received files into the sandbox, away from the real download folder of whoever runs
    // the tests.
    state.profile.downloads = dir.path() / "Downloads";
    state.profile.contacts[peer] = model::Contact{peer_name, model::ContactStatus::Friend, std::nullopt};
    core = std::make_shared<model::Core>(dir.path() / "data", keys, std::nullopt, [](model::CoreEvent) {},
                                         std::move(state), nullptr, nullptr);
  }
};

struct Road {
  // Declared first and so destroyed last, after both sides have let go of their Cores.
  runtime::Runtime rt{4, 2};
  crypto::KeyPair a_keys = crypto::generate_key_pair();
  crypto::KeyPair b_keys = crypto::generate_key_pair();
  std::unique_ptr<Side> a, b;

  Road() {
    // The sides need each other's ids; make the keys first.
    a = std::make_unique<Side>(a_keys, model::EndpointId{b_keys.public_key}, "Bob");
    b = std::make_unique<Side>(b_keys, model::EndpointId{a_keys.public_key}, "Ann");
  }

  // Queues an outgoing job on A for `paths` and gives its id and send list.
  std::pair<std::string, files::Prepared> job_for(std::vector<std::filesystem::path> paths) {
    // The result is used without a check, so the paths must exist and be readable when this is
    // called.
    auto prepared = *files::prepare_send_list(paths);
    model::Job job = model::new_job(b->id, "Bob", prepared.manifest);
    // Copied out now, because the job is moved into the table before the id is returned.
    const std::string id = job.id();
    model::Meta meta{id, "", 12, std::nullopt};
    model::set_job_meta(meta, job);
    // The record starts as not accepted, which makes the attempt a new offer and not a resumed
    // one. It holds the same send list that the caller passes on to deliver.
    job.record = model::Record{id, b->id, std::nullopt, meta, false, model::SendPayload{prepared}, std::nullopt};
    a->core->lock()->jobs.push_back(std::move(job));
    return {id, prepared};
  }

  // One attempt from A to B; B's user answers `accept` as soon as the offer shows.
  Result<model::Phase> deliver(const std::string& id, const files::Prepared& prepared, bool compression,
                               bool accept) {
    return rt.block_on([&]() -> runtime::Task<Result<model::Phase>> {
      const std::vector<std::string> alpns{std::string(MAIN_ALPN)};
      auto ea = co_await p2p::Endpoint::bind(a_keys.secret, alpns);
      auto eb = co_await p2p::Endpoint::bind(b_keys.secret, alpns);
      if (!ea || !eb) co_return fail("bind failed");
      auto executor = co_await asio::this_coro::executor;
      // The two spawned coroutines take what they need as parameters and capture nothing.
      // Parameters are copied into the coroutine's frame, whereas captures would stay in the
      // lambda object, which is gone at the end of this statement while the task is still running.
      // The outer lambda may capture by reference because block_on finishes before it is
      // destroyed.
      auto serve = runtime::spawn(executor, [](p2p::Endpoint eb, std::shared_ptr<model::Core> core,
                                               model::EndpointId peer) -> runtime::Task<Status> {
        auto incoming = co_await eb.accept();
        if (!incoming) co_return fail("no connection");
        auto connection = co_await incoming->accept();
        if (!connection) co_return std::unexpected(connection.error());
        auto stream = co_await connection->accept_bi();
        if (!stream) co_return std::unexpected(stream.error());
        // The kind is the first thing on the stream and has to be taken off here:
        // handle_direct_offer gets it as an argument and reads on from the byte after it.
        auto kind = co_await read_code(stream->recv);
        if (!kind) co_return std::unexpected(kind.error());
        // Fetched in a statement of its own, so that the lock is released before the long wait in
        // the handler, which needs the table itself.
        runtime::Clock* clock = core->lock()->clock;
        co_return co_await handle_direct_offer(core, *kind, peer, stream->send, stream->recv, *clock);
      }(*eb, b->core, a->id));
      auto answer = runtime::spawn(executor, [](std::shared_ptr<model::Core> core, bool accept) -> runtime::Task<void> {
        // Stands in for the user by polling the job table every 5 ms. The loop ends only when an
        // Incoming job has shown up, so joining this task relies on the offer reaching B.
        for (;;) {
          // Holds a copy of the id, because references into the table are no use once the lock is
          // gone. The lock is dropped before answer_offer and before the sleep, so that the
          // receiving task can get at the table in between.
          std::optional<std::string> offer;
          {
            auto state = core->lock();
            for (const auto& job : state->jobs) {
              if (job.phase() == model::Phase::Incoming) offer = job.id();
            }
          }
          if (offer) {
            (void)model::answer_offer(*core, *offer, accept);
            co_return;
          }
          co_await runtime::sleep(runtime::real_clock(), 5ms);
        }
      }(b->core, accept));
      auto connection = co_await ea->connect(eb->id(), {asio::ip::address_v4::loopback(), eb->port()}, MAIN_ALPN);
      if (!connection) co_return std::unexpected(connection.error());
      // `modern` is left unset, which makes this a direct offer. Without previews, `compression`
      // alone picks the kind: 2 when false, 4 when true.
      auto result = co_await reliable::send_transfer(a->core, id, *connection, prepared, {.compression = compression});
      (void)co_await serve.join();
      (void)co_await answer.join();
      // Closed only after both tasks have been joined: the sender may have its result while the
      // receiver is still finishing, and an early close could cut that off.
      co_await ea->close();
      co_await eb->close();
      co_return result;
    }());
  }
};

TEST(DirectOfferRoad, AcceptedOffersArriveByteIdentical) {
  struct Case {
    const char* what;
    bool compression;
    std::vector<std::string> files;  // relative to the source folder; "dir/x" makes a folder item
  };
  const Case cases[] = {
      {"one file, kind 2", false, {"one.bin"}},
      {"three files, kind 4", true, {"a.txt", "b.txt", "c.txt"}},
      {"a folder, kind 2", false, {"pics/x.bin", "pics/y/z.txt"}},
      {"a folder, kind 4 (archive)", true, {"pics/x.bin", "pics/y/z.txt"}},
  };
  for (const auto& c : cases) {
    Road road;
    const auto source = road.a->dir.path() / "src";
    std::vector<std::filesystem::path> picks;
    for (const auto& name : c.files) {
      const auto path = source / name;
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      // For "one.bin" the added length is 7, so the bytes start 7, 38, 69. As 31 is odd, each run
      // of 256 bytes holds every byte value once, zero and line breaks included. The stream closes
      // at the end of each pass, so the files are complete before the send list is made.
      for (int i = 0; i < 300'000; ++i) out.put(static_cast<char>((i * 31 + name.size()) % 256));
      // Takes the first part of the name, which is what a user would pick: "pics/x.bin" and
      // "pics/y/z.txt" both give the "pics" folder, added once, while "one.bin" gives itself.
      const auto top = source / std::filesystem::path(name).begin()->string();
      if (std::find(picks.begin(), picks.end(), top) == picks.end()) picks.push_back(top);
    }
    auto [id, prepared] = road.job_for(picks);
    auto result = road.deliver(id, prepared, c.compression, true);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().describe();
    EXPECT_EQ(*result, model::Phase::Done) << c.what;

    // Stays locked for the rest of the pass, since `job` refers into the table. deliver has joined
    // the receiving task by now, so the phase is final.
    auto state = road.b->core->lock();
    ASSERT_EQ(state->jobs.size(), 1u) << c.what;
    const auto& job = state->jobs.front();
    EXPECT_EQ(job.phase(), model::Phase::Done) << c.what << ": " << job.view.error.value_or("");
    ASSERT_TRUE(job.view.path.has_value()) << c.what;
    const auto saved = *job.view.path;
    for (const auto& name : c.files) {
      // One item is saved as itself, several inside one folder.
      const std::filesystem::path relative(name);
      std::filesystem::path received = saved / relative;
      // With a single pick, the saved path already is that item. "one.bin" is therefore the path
      // itself, and "pics/y/z.txt" loses its first part and is looked for at "y/z.txt" below it.
      // With three picks, "a.txt" keeps its name below the new folder.
      if (picks.size() == 1) received = relative.has_parent_path() ? saved / relative.lexically_relative(*relative.begin()) : saved;
      EXPECT_EQ(contents(received), contents(source / name)) << c.what << " " << name;
    }
  }
}

TEST(DirectOfferRoad, DeclineEndsBothSides) {
  Road road;
  const auto file = road.a->dir.path() / "note.txt";
  std::ofstream(file) << "hello";
  auto [id, prepared] = road.job_for({file});
  auto result = road.deliver(id, prepared, false, false);
  ASSERT_TRUE(result.has_value()) << result.error().describe();
  // Declining is a regular outcome, not an error: the sender gets a value, and that value is the
  // Declined phase.
  EXPECT_EQ(*result, model::Phase::Declined);
  EXPECT_EQ(road.b->core->lock()->jobs.front().phase(), model::Phase::Declined);
}


// A reliable offer's update was cut off after its byte 1 when the receiver's answer came while
// the Meta frame was still waiting for room in the send queue; the receiver then read the
// go-ahead and the data as the rest of the frame. A sender that may queue only 16 bytes at a
// time makes every frame wait for acknowledgements, and the receiver answers the moment the
// update's first byte arrives.
TEST(ReliableOfferRoad, AnUpdateIsWrittenWholeBeforeTheAnswerIsActedOn) {
  Road road;
  const auto file = road.a->dir.path() / "note.txt";
  std::ofstream(file) << "hello";
  auto [id, prepared] = road.job_for({file});
  struct Seen {
    std::string update;  // the note of the update the receiver read, or what went wrong
    // Remains -1 if no code could be read, which no byte from the stream can equal.
    int next_code = -1;
  };
  auto ran = road.rt.block_on([&]() -> runtime::Task<Seen> {
    const std::vector<std::string> alpns{std::string(MAIN_ALPN)};
    p2p::EndpointOptions narrow;
    // Only the sender is narrowed; the receiver keeps the default, so its nine-byte answer isn't
    // held up in the same way.
    narrow.send_buffer = 16;
    auto ea = co_await p2p::Endpoint::bind(road.a_keys.secret, alpns, narrow);
    auto eb = co_await p2p::Endpoint::bind(road.b_keys.secret, alpns);
    if (!ea || !eb) co_return Seen{"bind failed"};
    auto executor = co_await asio::this_coro::executor;
    // Plays the receiver by hand, because the test has to choose the exact moment of the answer.
    // It is given the sender's Core so that it can change the note in the middle of the offer.
    auto receive = runtime::spawn(executor, [](p2p::Endpoint eb, std::shared_ptr<model::Core> sender) -> runtime::Task<Seen> {
      auto incoming = co_await eb.accept();
      if (!incoming) co_return Seen{"no connection"};
      auto connection = co_await incoming->accept();
      if (!connection) co_return Seen{"no handshake"};
      auto stream = co_await connection->accept_bi();
      if (!stream) co_return Seen{"no stream"};
      auto kind = co_await read_code(stream->recv);
      if (!kind || *kind != 6) co_return Seen{"not a reliable offer"};
      // The offer is three frames in this order. They are read off and dropped, so that the next
      // byte on the stream is the code of whatever the sender does while it waits.
      for (std::uint32_t limit : {MAX_MANIFEST_FRAME, MAX_META_FRAME, MAX_PREVIEWS_FRAME}) {
        if (!co_await read_frame(stream->recv, limit)) co_return Seen{"offer frames"};
      }
      // Changed only after the offer's own Meta frame has been read. Any earlier, the new note
      // might have travelled in that frame, and there would be no update to send.
      sender->lock()->jobs.front().record->meta.note = "changed";
      auto update = co_await read_code(stream->recv);
      if (!update || *update != 1) co_return Seen{"no update"};
      // Sent between the update's code and its frame: the sender then gets its answer while the
      // rest of the update is still waiting for room.
      const std::uint8_t accepted[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
      if (!co_await stream->send.write_all(ByteView(accepted, sizeof accepted))) co_return Seen{"answer"};
      Seen seen;
      auto frame = co_await read_frame(stream->recv, MAX_META_FRAME);
      auto meta = frame ? model::read_meta(*frame) : Result<model::Meta>(fail("torn frame"));
      // A torn frame or an unreadable meta puts its error text here, so the comparison with
      // "changed" fails and prints the cause.
      seen.update = meta ? meta->note : meta.error().describe();
      auto next = co_await read_code(stream->recv);
      if (next) seen.next_code = *next;
      // The data is never read. Ending both directions lets send_transfer finish instead of
      // waiting for a receiver that has stopped, which is why its result is ignored.
      stream->send.reset();
      stream->recv.stop();
      co_return seen;
    }(*eb, road.a->core));
    auto connection = co_await ea->connect(eb->id(), {asio::ip::address_v4::loopback(), eb->port()}, MAIN_ALPN);
    if (!connection) co_return Seen{"connect failed"};
    (void)co_await reliable::send_transfer(road.a->core, id, *connection, prepared, {.compression = true, .modern = true});
    auto got = co_await receive.join();
    co_await ea->close();
    co_await eb->close();
    // `got` is empty if the receiving task itself failed; the test then reports that text in place
    // of a note.
    co_return got ? std::move(*got) : Seen{"receiver failed"};
  }());
  ASSERT_TRUE(ran.has_value());
  const Seen& seen = *ran;
  EXPECT_EQ(seen.update, "changed");
  EXPECT_EQ(seen.next_code, 2) << "the go-ahead follows the whole update";
}

}  // namespace
}  // namespace ostrel::net
