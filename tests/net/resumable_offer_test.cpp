// The receiving end of reliable offers (kind 6) against a sender played by the test on a
// loopback connection: the answer codes, the resume offset, the checks made before a job is
// made or resumed, and what a failed or interrupted receive leaves in the job table. The
// receiver's waits run on a manual clock that the tests move on; the loopback QUIC connection
// keeps the real one, so that data flows without the clock moving.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "crypto/ed25519.hpp"
#include "files/send_list.hpp"
#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "model/transfer_job.hpp"
#include "net/dispatch.hpp"
#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "net/reliable/data_stream.hpp"
#include "net/reliable/receive_resumable.hpp"
#include "net/resume/checkpoint.hpp"
#include "p2p/endpoint.hpp"
#include "rate/rate.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

runtime::Task<Result<p2p::Endpoint>> bind() {
  std::vector<std::string> alpns = {std::string(MAIN_ALPN)};
  co_return co_await p2p::Endpoint::bind(crypto::generate_key_pair().secret, std::move(alpns));
}

// Serves every stream the sender opens with handle_message, as the connection service does.
runtime::Task<void> serve(p2p::Endpoint endpoint, std::shared_ptr<model::Core> core) {
  auto incoming = co_await endpoint.accept();
  if (!incoming) co_return;
  auto connection = co_await incoming->accept();
  if (!connection) co_return;
  const runtime::Executor executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_bi();
    if (!stream) co_return;
    auto one = [](std::shared_ptr<model::Core> core, p2p::Connection connection,
                  p2p::BiStream stream) -> runtime::Task<void> {
      (void)co_await handle_message(core, connection, stream.send, stream.recv, clock_of(*core));
    };
    runtime::spawn_detached(executor, one(core, *connection, std::move(*stream)), [](const Error&) {});
  }
}

// Answers a stream with its own kind byte.
runtime::Task<Status> answer_with_kind(IncomingStream& stream) {
  if (Status wrote = co_await write_code(stream.send, stream.kind); !wrote) co_return wrote;
  co_return stream.send.finish();
}

Bytes text_frame(std::string_view text) {
  Bytes frame(4 + text.size());
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::copy(text.begin(), text.end(), frame.begin() + 4);
  return frame;
}

class ResumableOfferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    ASSERT_TRUE(loaded) << loaded.error().describe();
    core = *loaded;
    fs::create_directories(sandbox / "Downloads");
    auto a = rt.block_on(bind());
    auto b = rt.block_on(bind());
    ASSERT_TRUE(a && b);
    receiver = std::move(*a);
    sender = std::move(*b);
    peer = to_model_id(sender.id());
    {
      auto state = core->lock();
      state->profile.downloads = sandbox / "Downloads";
      state->clock = &clock;
      state->profile.contacts[peer] = model::Contact{"Sam", model::ContactStatus::Friend, std::nullopt};
    }
    runtime::spawn_detached(rt.executor(), serve(receiver, core), [](const Error&) {});
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), receiver.port());
    auto dialled = rt.block_on(sender.connect(receiver.id(), address, MAIN_ALPN));
    ASSERT_TRUE(dialled) << dialled.error().describe();
    connection = *dialled;

    file = sandbox / "src" / "data.bin";
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 300'000; ++i) out.put(static_cast<char>(i * 13 % 251));
    out.close();
    const std::vector<fs::path> paths{file};
    prepared = *files::prepare_send_list(paths);
    meta = model::Meta{TRANSFER_ID, "hi", 12, model::unix_now()};
  }

  void TearDown() override {
    connection.close(0, "bye");
    rt.block_on(sender.close());
    rt.block_on(receiver.close());
  }

  // Opens a stream and writes a kind-6 offer of `manifest` with `offer_meta`.
  p2p::BiStream offer(const files::Manifest& manifest, const model::Meta& offer_meta) {
    auto stream = rt.block_on(connection.open_bi());
    EXPECT_TRUE(stream);
    Bytes bytes{6};
    auto append = [&](const Bytes& more) { bytes.insert(bytes.end(), more.begin(), more.end()); };
    append(text_frame(files::serialize_manifest(manifest)));
    append(text_frame(*model::serialize_meta(offer_meta)));
    append(text_frame("[]"));
    EXPECT_TRUE(rt.block_on(stream->send.write_all(ByteView(bytes))));
    return std::move(*stream);
  }

  // The first job with the transfer id, copied.
  std::optional<model::JobView> job() {
    auto state = core->lock();
    for (const auto& j : state->jobs) {
      if (j.view.shared == TRANSFER_ID) return j.view;
    }
    return std::nullopt;
  }

  bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Whether the receiver's one timer is due `d` from now: the wait that it times has begun, and
  // no other wait is left on the clock.
  bool only_timer_due_in(runtime::Clock::duration d) {
    return wait_for([&] { return clock.pending_timers() == 1 && clock.next_deadline() == clock.now() + d; });
  }

  // The next code, or nothing when none comes within `limit`.
  std::optional<std::uint8_t> code(p2p::RecvStream& recv, std::chrono::milliseconds limit = 5s) {
    auto got = rt.block_on(runtime::timeout(runtime::real_clock(), limit, read_code(recv)));
    if (!got) return std::nullopt;
    return *got;
  }

  // A job that is already in the table for this transfer id.
  void put_job(bool incoming, model::Phase phase, bool paused, std::optional<model::Record> record) {
    model::Job j = model::new_job(peer, "Sam", prepared.manifest);
    j.view.incoming = incoming;
    j.view.phase = phase;
    j.view.paused = paused;
    j.view.shared = TRANSFER_ID;
    if (record) record->local = j.id();
    j.record = std::move(record);
    core->lock()->jobs.push_back(std::move(j));
  }

  model::Record receive_record(files::Manifest manifest) {
    return model::Record{"", peer, std::nullopt, meta, true, model::ReceivePayload{std::move(manifest)}, std::nullopt};
  }

  static inline const std::string TRANSFER_ID = "UmVzdW1hYmxlLW9mZmVyMQ";

  testing::Sandbox sandbox;
  runtime::ManualClock clock;  // Core's; outlives the runtime's tasks
  runtime::Runtime rt{2, 1};
  std::shared_ptr<model::Core> core;
  p2p::Endpoint receiver, sender;
  p2p::Connection connection;
  model::EndpointId peer;
  fs::path file;
  files::Prepared prepared;
  model::Meta meta;
};

TEST_F(ResumableOfferTest, anAcceptedOfferResumesFromZeroSkipsUpdatesBeforeTheGoAheadAndIsSaved) {
  auto stream = offer(prepared.manifest, meta);
  ASSERT_TRUE(wait_for([&] { return job() && job()->phase == model::Phase::Incoming; }));
  EXPECT_EQ(job()->note, "hi");
  ASSERT_TRUE(model::answer_offer(*core, job()->id, true));
  ASSERT_EQ(code(stream.recv), 1);
  auto offset = rt.block_on(stream.recv.read_u64());
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 0u);
  EXPECT_EQ(job()->phase, model::Phase::Receiving);
  core->store().flush();
  EXPECT_TRUE(fs::exists(sandbox / "data" / "transfers" / (job()->id + ".job")));

  // An update between the offset and the go-ahead is read and ignored.
  Bytes update{1};
  const Bytes frame = text_frame(*model::serialize_meta(model::Meta{TRANSFER_ID, "changed", 24, meta.offered}));
  update.insert(update.end(), frame.begin(), frame.end());
  update.push_back(2);
  ASSERT_TRUE(rt.block_on(stream.send.write_all(ByteView(update))));
  model::TransferJob none(*core, "none");
  files::ProgressReporter reporter(none, runtime::real_clock());
  reliable::SinkOf<p2p::SendStream> sink(stream.send);
  ASSERT_TRUE(rt.block_on(reliable::send_data_stream(sink, prepared, true, 0, reporter)));
  ASSERT_TRUE(stream.send.finish());
  ASSERT_EQ(code(stream.recv), 2);
  ASSERT_TRUE(wait_for([&] { return job()->phase == model::Phase::Done; })) << job()->error.value_or("");
  EXPECT_EQ(job()->note, "hi");
  core->store().flush();
  EXPECT_FALSE(fs::exists(model::part_path(sandbox / "data", job()->id)));
}

TEST_F(ResumableOfferTest, repeatedOffersAreAnsweredByThePhaseOfTheKnownJob) {
  // done: 2, failed: 4, declined: 0, cancelled: 4, still active: 5; the job stays as it was.
  const std::pair<model::Phase, std::uint8_t> cases[] = {
      {model::Phase::Done, 2},     {model::Phase::Failed, 4},   {model::Phase::Declined, 0},
      {model::Phase::Cancelled, 4}, {model::Phase::Incoming, 5}, {model::Phase::Saving, 5},
  };
  for (const auto& [phase, answer] : cases) {
    SCOPED_TRACE(model::phase_name(phase));
    core->lock()->jobs.clear();
    put_job(true, phase, false, std::nullopt);
    auto stream = offer(prepared.manifest, meta);
    EXPECT_EQ(code(stream.recv), answer);
    EXPECT_EQ(core->lock()->jobs.size(), 1u);
    EXPECT_EQ(job()->phase, phase);
  }
}

// A kind that a module above this one adds to the table is served like this module's own: to
// friends only, and an unknown kind not at all.
TEST_F(ResumableOfferTest, aKindAddedToTheMessageTableIsServedToFriendsOnly) {
  ASSERT_TRUE(message_table().add(MessageKind::Packet, {Openers::Friends, answer_with_kind}));
  EXPECT_FALSE(message_table().add(MessageKind::Packet, {Openers::Anyone, {}}));
  EXPECT_FALSE(message_table().add(MessageKind::Hello, {Openers::Anyone, {}}));

  // The answer's code, or the error that ended the stream; a stream left open until the guard
  // runs out fails the test, so "not served" is seen as the stream's end, not as a wait.
  const auto open_with = [&](std::uint8_t kind) -> Result<std::uint8_t> {
    auto stream = rt.block_on(connection.open_bi());
    EXPECT_TRUE(stream);
    EXPECT_TRUE(rt.block_on(stream->send.write_all(ByteView(&kind, 1))));
    auto got = rt.block_on(runtime::timeout(runtime::real_clock(), 5s, read_code(stream->recv)));
    if (!got) {
      EXPECT_FALSE(got.error().is(ErrorKind::Timeout)) << "kind " << int(kind) << " left unanswered";
    }
    return got;
  };
  const auto served = open_with(10);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, 10);
  EXPECT_FALSE(open_with(11));
  core->lock()->profile.contacts.clear();
  EXPECT_FALSE(open_with(10));
}

TEST_F(ResumableOfferTest, offersThatFailTheirChecksEndUnansweredAndMakeNoJob) {
  files::Manifest two_files{{files::Entry{"a.bin", 5}, files::Entry{"b.bin", 6}}};
  files::Manifest reordered{{files::Entry{"b.bin", 6}, files::Entry{"a.bin", 5}}};
  struct Case {
    const char* what;
    std::function<void()> before;
    files::Manifest manifest;
    model::Meta meta;
  };
  model::Meta expired = meta;
  expired.hours = 1;
  expired.offered = model::unix_now() - 3600;  // exactly one hour ago: expired
  const Case cases[] = {
      {"an id of our own outgoing transfer", [&] { put_job(false, model::Phase::Waiting, false, std::nullopt); },
       prepared.manifest, meta},
      {"an expired offer", [] {}, prepared.manifest, expired},
      {"a resume of another order of entries",
       [&] { put_job(true, model::Phase::Receiving, true, receive_record(two_files)); }, reordered, meta},
      {"a resume without a saved record", [&] { put_job(true, model::Phase::Receiving, true, std::nullopt); },
       two_files, meta},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core->lock()->jobs.clear();
    c.before();
    const std::size_t jobs = core->lock()->jobs.size();
    auto stream = offer(c.manifest, c.meta);
    // Regression: the stream was only released when the serving task's frame went, so the
    // sender's read of the answer waited for its own deadline.
    auto answer = rt.block_on(runtime::timeout(runtime::real_clock(), 5s, read_code(stream.recv)));
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().is(ErrorKind::Timeout)) << answer.error().describe();
    EXPECT_EQ(core->lock()->jobs.size(), jobs);
    if (jobs == 1) {
      EXPECT_TRUE(job()->paused || !job()->incoming);
    }
  }

  // Hours 0 never expire.
  core->lock()->jobs.clear();
  expired.hours = 0;
  auto stream = offer(prepared.manifest, expired);
  EXPECT_TRUE(wait_for([&] { return job().has_value(); }));
}

TEST_F(ResumableOfferTest, aResumeAnswersWithTheStoredOffset) {
  put_job(true, model::Phase::Receiving, true, receive_record(prepared.manifest));
  const std::string id = job()->id;
  // Two whole records and a torn third.
  {
    const auto key = checkpoint_key(core->identity, id);
    std::ofstream part(model::part_path(sandbox / "data", id), std::ios::binary);
    const std::string data(CHECKPOINT_DATA, 'x');
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{CHECKPOINT_DATA}}) {
      const auto tag = checkpoint_tag(key, offset, as_bytes(data));
      part << data;
      part.write(reinterpret_cast<const char*>(tag.data()), static_cast<std::streamsize>(tag.size()));
    }
    part << std::string(100, 'x');
  }
  auto stream = offer(prepared.manifest, meta);
  ASSERT_EQ(code(stream.recv), 1);
  auto offset = rt.block_on(stream.recv.read_u64());
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, 2 * CHECKPOINT_DATA);
  EXPECT_FALSE(job()->paused);
  EXPECT_EQ(fs::file_size(model::part_path(sandbox / "data", id)), 2 * CHECKPOINT_RECORD);
}

TEST_F(ResumableOfferTest, aWaitingOfferEndsByItsUpdatesOrItsSender) {
  struct Case {
    const char* what;
    Bytes after;        // what the sender writes while the user has not answered
    bool finish;        // then it ends its stream
    model::Phase phase;
    std::optional<std::string> error;
  };
  Bytes other_time{1};
  const Bytes frame = text_frame(*model::serialize_meta(model::Meta{TRANSFER_ID, "hi", 12, *meta.offered - 1}));
  other_time.insert(other_time.end(), frame.begin(), frame.end());
  const Case cases[] = {
      {"an update with another offered time", other_time, false, model::Phase::Failed,
       std::string(INVALID_OFFER_UPDATE)},
      {"the sender ends its stream", {}, true, model::Phase::Cancelled, std::nullopt},
      {"another code", {9}, false, model::Phase::Cancelled, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    core->lock()->jobs.clear();
    auto stream = offer(prepared.manifest, meta);
    ASSERT_TRUE(wait_for([&] { return job() && job()->phase == model::Phase::Incoming; }));
    if (!c.after.empty()) {
      ASSERT_TRUE(rt.block_on(stream.send.write_all(ByteView(c.after))));
    }
    if (c.finish) {
      ASSERT_TRUE(stream.send.finish());
    }
    // The connection stays open, so after its 600 ms grace the outcome is the job's own.
    ASSERT_TRUE(only_timer_due_in(600ms));
    EXPECT_TRUE(model::is_active(job()->phase));
    clock.advance(600ms);
    ASSERT_TRUE(wait_for([&] { return job() && !model::is_active(job()->phase); }));
    EXPECT_EQ(job()->phase, c.phase);
    EXPECT_EQ(job()->error, c.error);
  }
}

TEST_F(ResumableOfferTest, aWaitingOfferLapsesWithinHalfASecondOfItsEnd) {
  const std::uint64_t now = model::unix_now();
  base::ScopedClockOverride time(now);
  model::Meta lapsing = meta;
  lapsing.hours = 1;
  lapsing.offered = now - 3599;  // one second left
  auto stream = offer(prepared.manifest, lapsing);
  ASSERT_TRUE(wait_for([&] { return job() && job()->phase == model::Phase::Incoming; }));
  ASSERT_TRUE(only_timer_due_in(500ms));  // the next look at the offer's lifetime
  time.set_unix(now + 1);                 // the offer's last second is over
  clock.advance(500ms);
  // The look found it lapsed; what is left is the grace in which the open connection could still
  // close and make the receive an interruption.
  ASSERT_TRUE(only_timer_due_in(600ms)) << "the lapse was not noticed at the look";
  clock.advance(600ms);
  ASSERT_TRUE(wait_for([&] { return job()->phase == model::Phase::Failed; }));
  EXPECT_EQ(job()->error, "Offer expired. Ask your friend to resend it.");
}

TEST_F(ResumableOfferTest, aDeclinedOfferWritesZeroAndEnds) {
  auto stream = offer(prepared.manifest, meta);
  ASSERT_TRUE(wait_for([&] { return job() && job()->phase == model::Phase::Incoming; }));
  ASSERT_TRUE(model::answer_offer(*core, job()->id, false));
  EXPECT_EQ(code(stream.recv), 0);
  std::uint8_t end[1];
  auto after = rt.block_on(stream.recv.read(std::span<std::uint8_t>(end, 1)));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0u);
  ASSERT_TRUE(wait_for([&] { return job()->phase == model::Phase::Declined; }));
}

TEST_F(ResumableOfferTest, anOfferNeverAcceptedLeavesNoTraceWhenItsConnectionCloses) {
  auto stream = offer(prepared.manifest, meta);
  ASSERT_TRUE(wait_for([&] { return job() && job()->phase == model::Phase::Incoming; }));
  connection.close(0, "bye");
  ASSERT_TRUE(wait_for([&] { return !job().has_value(); }));
  EXPECT_TRUE(core->lock()->jobs.empty());  // no history entry either
}

}  // namespace
}  // namespace ostrel::net
