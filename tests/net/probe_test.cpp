// Probes of paused incoming transfers, against a sender played by the test on a loopback
// connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "model/core.hpp"
#include "model/helpers.hpp"
#include "model/jobs.hpp"
#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "net/links.hpp"
#include "net/reliable/probe.hpp"
#include "p2p/endpoint.hpp"
#include "p2p/p2p_harness.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "support/sandbox.hpp"
#include "support/two_installations.hpp"

namespace ostrel::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the sender side answers and saw.
struct Heard {
  std::atomic<std::uint8_t> answer = 0;
  std::atomic<int> probes = 0;
  std::string transfer_id;  // of the last probe
  std::atomic<bool> kind_ok = true;
};

// Answers every probe stream on `connection` with the current answer.
runtime::Task<void> sender(p2p::Connection connection, std::shared_ptr<Heard> heard) {
  for (;;) {
    auto stream = co_await connection.accept_bi();
    if (!stream) co_return;
    auto kind = co_await read_code(stream->recv);
    if (!kind || *kind != 7) heard->kind_ok = false;
    auto id = co_await read_text(stream->recv, MAX_PROBE_FRAME);
    if (id) heard->transfer_id = *id;
    std::uint8_t end[1];
    auto after = co_await stream->recv.read(std::span<std::uint8_t>(end, 1));
    if (!after || *after != 0) heard->kind_ok = false;  // the send half ends after the id
    co_await write_code(stream->send, heard->answer.load());
    (void)stream->send.finish();
    co_await stream->send.flushed();
    ++heard->probes;
  }
}

runtime::Task<Result<p2p::Endpoint>> bind() {
  // A braced list inside a co_await expression trips GCC 12.
  std::vector<std::string> alpns = {"emberquail/1"};
  co_return co_await p2p::Endpoint::bind(crypto::generate_key_pair().secret, std::move(alpns));
}

class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    ASSERT_TRUE(loaded) << loaded.error().describe();
    core = *loaded;
    auto a = rt.block_on(bind());
    auto b = rt.block_on(bind());
    ASSERT_TRUE(a && b);
    receiver_end = std::move(*a);
    sender_end = std::move(*b);
    auto accepting = runtime::spawn(rt.executor(), p2p::testing::accept_one(sender_end));
    const asio::ip::udp::endpoint address(asio::ip::make_address("127.0.0.1"), sender_end.port());
    auto dialled = rt.block_on(receiver_end.connect(sender_end.id(), address, "emberquail/1"));
    ASSERT_TRUE(dialled) << dialled.error().describe();
    auto accepted = rt.block_on(accepting.join());
    ASSERT_TRUE(accepted);
    to_sender = *dialled;
    to_receiver = *accepted;
    peer = to_model_id(to_sender.remote_id());
    runtime::spawn_detached(rt.executor(), sender(to_receiver, heard), [](const Error&) {});
  }

  void TearDown() override {
    to_sender.close(0, "bye");
    to_receiver.close(0, "bye");
  }

  // A paused, accepted incoming job from the sender, with its record and checkpoint files.
  void add_paused_job(bool modern) {
    model::Job job;
    job.view.id = JOB_ID;
    job.view.incoming = true;
    job.view.paused = true;
    job.view.phase = model::Phase::Receiving;
    model::Record record;
    record.local = JOB_ID;
    record.peer = peer;
    record.meta.id = TRANSFER_ID;
    record.accepted = true;
    record.payload = model::ReceivePayload{};
    job.record = record;
    fs::create_directories(core->data_dir / "transfers");
    std::ofstream(core->data_dir / "transfers" / (JOB_ID + ".job")) << "x";
    std::ofstream(model::part_path(core->data_dir, JOB_ID)) << "x";
    auto state = core->lock();
    Capabilities caps;
    caps.modern = modern;
    state->links[peer] = make_link(to_sender, state->clock->now(), caps, true);
    state->jobs.push_back(std::move(job));
  }

  model::Phase phase() { return core->lock()->jobs.front().view.phase; }

  // Starts the sender with `answer`, probes once and waits until every probe task has acted on
  // its answer and, when one was expected, the sender has counted it.
  void probe_once(std::uint8_t answer, bool expect_probe = true) {
    heard->answer = answer;
    heard->probes = 0;
    probe_outgoing(core, rt.executor());
    // The probes are Core's tracked tasks: once none runs, none was sent that was not seen.
    ASSERT_TRUE(rt.block_on(runtime::timeout(runtime::real_clock(), 10s, core->tasks.wait_idle())));
    // The sender counts a probe once its answer is acknowledged, which can be after the probe ended.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (expect_probe && heard->probes == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }

  static inline const std::string JOB_ID = "UHJvYmUtdGVzdC1qb2ItMQ";
  static inline const std::string TRANSFER_ID = "U2VuZGVycy1qb2ItaWQtMQ";

  testing::Sandbox sandbox;
  runtime::Runtime rt{2, 1};
  std::shared_ptr<model::Core> core;
  p2p::Endpoint receiver_end;
  p2p::Endpoint sender_end;
  p2p::Connection to_sender;
  p2p::Connection to_receiver;
  model::EndpointId peer;
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

TEST_F(ProbeTest, answerZeroCancelsThePausedJobAndDeletesItsFiles) {
  add_paused_job(true);
  probe_once(0);
  ASSERT_EQ(heard->probes, 1);
  EXPECT_TRUE(heard->kind_ok);
  EXPECT_EQ(heard->transfer_id, TRANSFER_ID);
  testing::TwoInstallations::wait_until([&] { return phase() == model::Phase::Cancelled; });
  EXPECT_EQ(phase(), model::Phase::Cancelled);
  core->store().flush();
  EXPECT_FALSE(fs::exists(model::part_path(core->data_dir, JOB_ID)));
  EXPECT_FALSE(fs::exists(core->data_dir / "transfers" / (JOB_ID + ".job")));
}

TEST_F(ProbeTest, answerOneNoModernLinkOrClosingLeaveTheJobWaiting) {
  struct Case {
    const char* name;
    bool modern;
    std::uint8_t answer;
    bool closing;
    int probes;
  };
  for (const Case& c : {Case{"still held", true, 1, false, 1}, Case{"not modern", false, 0, false, 0},
                        Case{"closing", true, 0, true, 1}}) {
    SCOPED_TRACE(c.name);
    core->lock()->jobs.clear();
    add_paused_job(c.modern);
    if (c.closing) core->closing.cancel();
    probe_once(c.answer, c.probes > 0);
    EXPECT_EQ(heard->probes, c.probes);
    EXPECT_EQ(phase(), model::Phase::Receiving);
    EXPECT_TRUE(fs::exists(model::part_path(core->data_dir, JOB_ID)));
  }
}

TEST_F(ProbeTest, sendTransferProbeRefusesAnIdOverTheFrameLimit) {
  auto answer = rt.block_on(send_transfer_probe(to_sender, std::string(63, 'a')));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, FRAME_TOO_LARGE);
}

}  // namespace
}  // namespace ostrel::net
