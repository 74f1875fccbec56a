// The delivery loop against a friend on one loopback connection, every wait on a manual clock:
// a friend who comes online, an offer nobody answers for 12 hours, a busy receiver, and an
// attempt that fails while the connection stays open or closes; and the receiver's keep-alive
// while it saves.

#include <gtest/gtest.h>

#include <asio/ip/address_v4.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <fstream>

#include "base/clock.hpp"
#include "crypto/blake3.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "net/hello.hpp"
#include "net/links.hpp"
#include "net/offer_edits.hpp"
#include "net/queue_send.hpp"
#include "net/receive_offer.hpp"
#include "net/reliable/delivery.hpp"
#include "net/reliable/send.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "support/sandbox.hpp"
#include "support/two_installations.hpp"

namespace ostrel::net {
namespace {

using namespace std::chrono_literals;
using model::Phase;
using testing::TwoInstallations;

constexpr std::uint64_t START = 1'800'000'000;  // Unix seconds of the test's wall clock

// How B answers each offer stream that A opens.
enum class Receiver {
  Direct,          // the program's own receive of a direct offer; its user does not answer
  AnswerBusy,      // a reliable receiver that answers 5 and then 0
  AnswerOddAndStay,  // answers a byte no receiver sends, the connection stays open
  AnswerOddAndClose,  // the same, then closes the connection
  Confirm,         // accepts a direct offer, reads the data and plays the confirmation script
};

// Codes for the sender after its data, each one when `step` is notified (the first notify comes
// once the test has seen the sender in Sending); after the last, the send half is ended when
// `finish` is set.
struct ConfirmScript {
  std::vector<std::uint8_t> codes;
  bool finish = false;
  runtime::Notify step;
};

runtime::Task<void> confirm(p2p::BiStream stream, ConfirmScript& script) {
  auto kind = co_await read_code(stream.recv);
  if (!kind || !co_await read_frame_body(stream.recv, MAX_MANIFEST_FRAME)) co_return;
  (void)co_await write_code(stream.send, 1);
  while (co_await read_code(stream.recv)) {
  }
  co_await script.step.notified();
  for (std::size_t i = 0; i < script.codes.size(); ++i) {
    if (i > 0) co_await script.step.notified();
    (void)co_await write_code(stream.send, script.codes[i]);
  }
  if (script.finish) {
    (void)stream.send.finish();
  } else {
    co_await script.step.notified();
  }
}

std::shared_ptr<model::Core> make_core(const testing::Sandbox& dir, const crypto::KeyPair& keys,
                                       const model::EndpointId& peer, const std::string& name,
                                       runtime::Clock& clock) {
  std::filesystem::create_directories(dir.path() / "data" / model::TRANSFERS_DIR);
  std::filesystem::create_directories(dir.path() / "Downloads");
  model::CoreState state;
  state.profile.downloads = dir.path() / "Downloads";
  state.profile.contacts[peer] = model::Contact{name, model::ContactStatus::Friend, std::nullopt};
  state.clock = &clock;
  return std::make_shared<model::Core>(dir.path() / "data", keys, std::nullopt, [](model::CoreEvent) {},
                                       std::move(state), nullptr, nullptr);
}

// Reads the offer a sender writes (the kind byte, the Manifest, the Meta of a reliable offer and
// the Previews of the kinds that carry them), answers `answer`, closes the connection when told
// to, then waits for the sender to let go.
runtime::Task<void> answer_reliable(p2p::BiStream stream, std::uint8_t answer, bool close,
                                    p2p::Connection connection) {
  auto kind = co_await read_code(stream.recv);
  if (!kind) co_return;
  if (!co_await read_frame_body(stream.recv, MAX_MANIFEST_FRAME)) co_return;
  if (*kind == 6 && !co_await read_frame_body(stream.recv, MAX_META_FRAME)) co_return;
  if (*kind != 2 && *kind != 4 && !co_await read_frame_body(stream.recv, MAX_PREVIEWS_FRAME)) co_return;
  (void)co_await write_code(stream.send, answer);
  if (close) connection.close(0, "bye");
  (void)co_await read_code(stream.recv);
}

// As the connection service serves a stream: the halves held apart, released when it ends.
runtime::Task<void> serve_direct(std::shared_ptr<model::Core> core, model::EndpointId peer, p2p::SendStream send,
                                 p2p::RecvStream recv, runtime::Clock& clock) {
  auto kind = co_await read_code(recv);
  if (!kind) co_return;
  (void)co_await handle_direct_offer(core, *kind, peer, send, recv, clock);
}

struct Delivery {
  runtime::ManualClock clock;  // outlives the runtime's tasks
  runtime::Runtime rt{4, 2};
  base::ScopedClockOverride wall{START};
  crypto::KeyPair a_keys = crypto::generate_key_pair();
  crypto::KeyPair b_keys = crypto::generate_key_pair();
  model::EndpointId a_id{a_keys.public_key}, b_id{b_keys.public_key};
  testing::Sandbox a_dir, b_dir;
  std::shared_ptr<model::Core> a = make_core(a_dir, a_keys, b_id, "Bob", clock);
  std::shared_ptr<model::Core> b = make_core(b_dir, b_keys, a_id, "Ann", clock);
  p2p::Endpoint ea, eb;
  p2p::Connection at_a, at_b;
  std::atomic<int> offers = 0;  // streams B has seen
  ConfirmScript script;
  runtime::JoinHandle<void> serving;

  explicit Delivery(Receiver receiver) {
    const std::vector<std::string> alpns{std::string(MAIN_ALPN)};
    auto bound = rt.block_on([&]() -> runtime::Task<Status> {
      auto first = co_await p2p::Endpoint::bind(a_keys.secret, alpns);
      auto second = co_await p2p::Endpoint::bind(b_keys.secret, alpns);
      if (!first || !second) co_return fail("bind failed");
      ea = *first;
      eb = *second;
      auto accepting = runtime::spawn(co_await asio::this_coro::executor, [](p2p::Endpoint eb) -> runtime::Task<Result<p2p::Connection>> {
        auto incoming = co_await eb.accept();
        if (!incoming) co_return fail("no connection");
        co_return co_await incoming->accept();
      }(eb));
      auto dialled = co_await ea.connect(eb.id(), {asio::ip::address_v4::loopback(), eb.port()}, MAIN_ALPN);
      auto accepted = co_await accepting.join();
      if (!dialled) co_return std::unexpected(dialled.error());
      if (!accepted) co_return std::unexpected(accepted.error());
      at_a = *dialled;
      at_b = *accepted;
      co_return Status{};
    }());
    EXPECT_TRUE(bound) << bound.error().describe();
    serving = runtime::spawn(rt.executor(), serve(receiver));
  }

  ~Delivery() {
    a->closing.cancel();
    b->closing.cancel();
    (void)rt.block_on([&]() -> runtime::Task<void> {
      co_await ea.close();
      co_await eb.close();
    }());
    (void)rt.block_on(serving.join());
  }

  runtime::Task<void> serve(Receiver receiver) {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto stream = co_await at_b.accept_bi();
      if (!stream) co_return;
      const int n = ++offers;
      switch (receiver) {
        case Receiver::Direct:
          runtime::spawn_detached(executor, serve_direct(b, a_id, std::move(stream->send), std::move(stream->recv), clock));
          break;
        case Receiver::AnswerBusy:
          runtime::spawn_detached(executor, answer_reliable(std::move(*stream), n == 1 ? 5 : 0, false, at_b));
          break;
        case Receiver::AnswerOddAndStay:
        case Receiver::AnswerOddAndClose:
          runtime::spawn_detached(executor, answer_reliable(std::move(*stream), 9,
                                                            receiver == Receiver::AnswerOddAndClose, at_b));
          break;
        case Receiver::Confirm:
          runtime::spawn_detached(executor, confirm(std::move(*stream), script));
          break;
      }
    }
  }

  // A's link to B, live from now on the manual clock.
  // Stores A's link to B as a finished hello does.
  void go_online(int level) {
    a->lock()->links[b_id] = make_link(at_a, clock.now(), capabilities(level), true);
    a->link_up.notify_all();
  }

  std::string queue(std::uint16_t hours = 12) {
    const auto file = a_dir.path() / "note.txt";
    std::ofstream(file) << "a few words";
    auto id = rt.block_on(queue_send(a, SendRequest{b_id, {file}, "", hours, std::nullopt}));
    EXPECT_TRUE(id) << id.error().describe();
    return id.value_or("");
  }

  static std::optional<model::JobView> view(model::Core& core, const std::string& id) {
    auto state = core.lock();
    for (const auto& job : state->jobs) {
      if (job.id() == id) return job.view;
    }
    return std::nullopt;
  }
  static std::optional<model::JobView> only_view(model::Core& core) {
    auto state = core.lock();
    if (state->jobs.empty()) return std::nullopt;
    return state->jobs.front().view;
  }
  bool phase_becomes(model::Core& core, const std::string& id, Phase phase) {
    return TwoInstallations::wait_until([&] {
      auto found = view(core, id);
      return found && found->phase == phase;
    }, 10s);
  }
  // Whether `count` timers wait again after the clock moved on: the tasks it woke have had their
  // look and wait once more, so what they did is done.
  bool timers_armed(std::size_t count) {
    return TwoInstallations::wait_until([&] { return clock.pending_timers() == count; });
  }
  // Whether the sender's earliest timer is due 90 s from now: its wait for the receiver's code.
  bool waits_90s_from_now() {
    return TwoInstallations::wait_until([&] { return clock.next_deadline() == clock.now() + 90s; });
  }
  // Whether the sender's one timer (a pause or the close grace) is armed, so that moving the
  // clock on now reaches it.
  bool timer_armed() {
    return TwoInstallations::wait_until([&] { return clock.pending_timers() == 1; });
  }
};

TEST(TransferDelivery, AnOfflineFriendHoldsTheJobQueuedUntilTheLinkIsStored) {
  Delivery d(Receiver::Direct);
  const std::string id = d.queue();
  for (int i = 0; i < 4; ++i) {
    d.clock.advance(500ms);
    ASSERT_TRUE(d.timer_armed());  // the next pause: the job has had its look and waits again
    const auto waiting = *Delivery::view(*d.a, id);
    EXPECT_EQ(waiting.phase, Phase::Queued);
    EXPECT_FALSE(waiting.paused);
  }
  EXPECT_EQ(d.offers, 0);

  // The link wakes the waiting job at once, without the clock moving on.
  d.go_online(1);
  ASSERT_TRUE(d.phase_becomes(*d.a, id, Phase::Waiting));
  ASSERT_TRUE(TwoInstallations::wait_until([&] { return Delivery::only_view(*d.b).has_value(); }));
  EXPECT_EQ(d.offers, 1);
  ASSERT_TRUE(model::answer_offer(*d.b, Delivery::only_view(*d.b)->id, true));
  EXPECT_TRUE(d.phase_becomes(*d.a, id, Phase::Done));
}

// Nobody answers for 12 hours. With the default lifetime of 12 hours the sender's offer lapses
// first and the receiver sees the sender give up; with a longer one the receiver's wait ends it.
TEST(TransferDelivery, AnOfferNobodyAnswersFor12Hours) {
  struct Case {
    std::uint16_t hours;
    std::chrono::seconds advance;
    std::string_view sender_error;
    Phase receiver;
    std::string_view receiver_error;
  };
  const Case cases[] = {
      {12, 43'200s - 1s, OFFER_EXPIRED, Phase::Cancelled, ""},
      {24, 43'200s, reliable::FRIEND_GONE, Phase::Failed, DIRECT_OFFER_EXPIRED},
      {0, 43'200s, reliable::FRIEND_GONE, Phase::Failed, DIRECT_OFFER_EXPIRED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    Delivery d(Receiver::Direct);
    d.go_online(3);
    const std::string id = d.queue(c.hours);
    d.clock.advance(500ms);
    ASSERT_TRUE(d.phase_becomes(*d.a, id, Phase::Waiting));
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return Delivery::only_view(*d.b).has_value(); }));
    const std::string offer = Delivery::only_view(*d.b)->id;
    // Both waits armed: the sender's 500 ms check and the receiver's wait for its user.
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return d.clock.pending_timers() == 2; }));

    d.wall.set_unix(START + 43'200);
    d.clock.advance(c.advance - 1s);
    if (c.hours != 12) {  // (the sender's offer lapses on the way)
      ASSERT_TRUE(d.timers_armed(2));  // the sender's check and the receiver's wait, armed again
      EXPECT_TRUE(model::is_active(Delivery::view(*d.b, offer)->phase));
    }
    d.clock.advance(1s);
    const bool ended = TwoInstallations::wait_until([&] {
      return !model::is_active(Delivery::view(*d.a, id)->phase) && !model::is_active(Delivery::view(*d.b, offer)->phase);
    }, 10s);
    ASSERT_TRUE(ended) << model::phase_name(Delivery::view(*d.a, id)->phase) << " " << Delivery::view(*d.a, id)->error.value_or("") << " / "
                       << model::phase_name(Delivery::view(*d.b, offer)->phase) << " " << d.clock.pending_timers();
    const auto out = *Delivery::view(*d.a, id);
    const auto in = *Delivery::view(*d.b, offer);
    EXPECT_EQ(out.phase, Phase::Failed);
    EXPECT_EQ(out.error.value_or(""), c.sender_error);
    EXPECT_EQ(in.phase, c.receiver);
    EXPECT_EQ(in.error.value_or(""), c.receiver_error);
  }
}

// A busy receiver postpones the job (queued and paused, greetings woken) and the offer goes out
// again 500 ms later; an attempt refused with a byte no receiver sends fails at once on an older
// link, after the 600 ms grace on a modern one whose connection stays open, and is postponed
// when the connection closes. An offer whose lifetime runs out while it waits lapses at the next
// look.
TEST(TransferDelivery, PostponementAndTheCloseGrace) {
  {
    Delivery d(Receiver::AnswerBusy);
    d.go_online(4);
    const std::string id = d.queue();  // the friend is online: the first offer goes out at once
    ASSERT_TRUE(TwoInstallations::wait_until([&] {
      auto v = Delivery::view(*d.a, id);
      return v->phase == Phase::Queued && v->paused;
    }));
    EXPECT_EQ(d.offers, 1);
    ASSERT_TRUE(d.timer_armed());  // the pause
    d.clock.advance(499ms);
    EXPECT_EQ(d.clock.pending_timers(), 1u);  // the pause has not ended, so no offer can be on its way
    EXPECT_EQ(d.offers, 1);
    d.go_online(4);  // a fresh hello, as the woken greeting would make
    d.clock.advance(1ms);
    ASSERT_TRUE(d.phase_becomes(*d.a, id, Phase::Declined));
    EXPECT_EQ(d.offers, 2);
  }

  struct Case {
    const char* what;
    int level;
    Receiver receiver;
    bool waits_for_grace;
    Phase phase;  // Failed or Queued (postponed)
  };
  const Case cases[] = {
      {"older link", 3, Receiver::AnswerOddAndStay, false, Phase::Failed},
      {"modern link, connection open", 4, Receiver::AnswerOddAndStay, true, Phase::Failed},
      {"modern link, connection closed", 4, Receiver::AnswerOddAndClose, false, Phase::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delivery d(c.receiver);
    d.go_online(c.level);
    const std::string id = d.queue();
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return d.offers == 1; }));
    if (c.waits_for_grace) {
      // The grace, armed from this moment of the clock, is the one timer.
      ASSERT_TRUE(TwoInstallations::wait_until(
          [&] { return d.clock.pending_timers() == 1 && d.clock.next_deadline() == d.clock.now() + 600ms; }));
      EXPECT_EQ(Delivery::view(*d.a, id)->phase, Phase::Waiting);
      d.clock.advance(599ms);
      EXPECT_EQ(d.clock.pending_timers(), 1u);  // the grace has not ended
      EXPECT_EQ(Delivery::view(*d.a, id)->phase, Phase::Waiting);
      d.clock.advance(1ms);
    }
    ASSERT_TRUE(d.phase_becomes(*d.a, id, c.phase));
    const auto out = *Delivery::view(*d.a, id);
    if (c.phase == Phase::Failed) {
      EXPECT_EQ(out.error.value_or(""), reliable::UNEXPECTED_RESPONSE);
      continue;
    }
    EXPECT_TRUE(out.paused);
    ASSERT_TRUE(d.timer_armed());  // the pause
    // Offline from now on: the lifetime running out ends the job at the next look.
    d.wall.set_unix(START + 43'200);
    d.clock.advance(500ms);
    ASSERT_TRUE(d.phase_becomes(*d.a, id, Phase::Failed));
    EXPECT_EQ(Delivery::view(*d.a, id)->error.value_or(""), OFFER_EXPIRED);
    EXPECT_EQ(d.offers, 1);
  }
}

// The delivery confirmation after a direct offer's data: a 3 (still saving) restarts the 90 s
// wait in per-entry mode as in archive mode; silence for 90 s, an unknown code and the end of
// the stream fail.
TEST(TransferDelivery, TheConfirmationAfterTheData) {
  struct Step {
    std::chrono::milliseconds advance;
    bool code;  // then let the receiver write its next code
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> codes;
    bool finish;
    std::vector<Step> steps;
    Phase phase;
    std::string_view error;
  };
  const Case cases[] = {
      {"saved at once", {2}, false, {}, Phase::Done, ""},
      {"still saving twice, each within 90 s", {3, 3, 2}, false, {{60s, true}, {89s, true}}, Phase::Done, ""},
      {"silence 90 s after a 3", {3}, false, {{89'999ms, false}, {1ms, false}}, Phase::Failed, reliable::NO_CONFIRMATION},
      {"an unknown code", {7}, false, {}, Phase::Failed, reliable::NOT_CONFIRMED},
      {"the stream ends", {}, true, {}, Phase::Failed, reliable::NOT_CONFIRMED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Delivery d(Receiver::Confirm);
    d.script.codes = c.codes;
    d.script.finish = c.finish;
    d.go_online(1);
    const std::string id = d.queue();
    d.clock.advance(500ms);
    ASSERT_TRUE(d.phase_becomes(*d.a, id, Phase::Sending));
    // The data has gone and the wait for the first code is armed; a second later, each 3 the
    // sender reads arms its wait again from that moment, which tells the two apart.
    ASSERT_TRUE(d.waits_90s_from_now());
    d.clock.advance(1s);
    std::size_t written = 0;
    auto let_write_next = [&] {
      d.script.step.notify_one();
      if (written < c.codes.size() && c.codes[written++] == 3) {
        EXPECT_TRUE(d.waits_90s_from_now());
      }
    };
    let_write_next();
    for (const Step& step : c.steps) {
      d.clock.advance(step.advance);
      if (&step != &c.steps.back()) {
        // No wait has ended, so nothing was woken that could have moved the job on.
        EXPECT_GT(d.clock.next_deadline().value_or(d.clock.now()), d.clock.now());
        EXPECT_EQ(Delivery::view(*d.a, id)->phase, Phase::Sending);
      }
      if (step.code) let_write_next();
    }
    ASSERT_TRUE(TwoInstallations::wait_until([&] { return !model::is_active(Delivery::view(*d.a, id)->phase); }, 10s));
    const auto out = *Delivery::view(*d.a, id);
    EXPECT_EQ(out.phase, c.phase);
    EXPECT_EQ(out.error.value_or(""), c.error);
    d.script.step.notify_one();
  }
}

// Data that arrives only once the test opens the gate.
class GatedSource final : public files::ByteSource {
 public:
  explicit GatedSource(Bytes data) : data_(std::move(data)) {}
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override {
    if (!open_) {
      co_await gate.notified();
      open_ = true;
    }
    if (into.size() > data_.size() - at_) co_return fail("The stream ended early.");
    std::copy_n(data_.begin() + std::ptrdiff_t(at_), into.size(), into.begin());
    at_ += into.size();
    co_return Status{};
  }
  runtime::Notify gate;

 private:
  Bytes data_;
  std::size_t at_ = 0;
  bool open_ = false;
};

// The data took 60 s and the job then stays in phase saving: the first 3 goes out on the first
// tick in saving, the next one 20 s after it and not before, then 2 once everything is saved.
TEST(DriveReceive, KeepAliveCodesWhileTheJobSaves) {
  Delivery d(Receiver::Direct);
  const files::Manifest manifest{{files::Entry{"tiny.txt", 3}}};
  Bytes data = to_bytes("abc");
  const auto digest = crypto::blake3_hash(data);
  data.insert(data.end(), digest.begin(), digest.end());
  model::Job job = model::new_job(d.a_id, "Ann", manifest, runtime::oneshot<bool>().first);
  job.view.phase = Phase::Receiving;
  const std::string id = job.id();
  d.b->lock()->jobs.push_back(std::move(job));

  auto opened = d.rt.block_on(d.at_b.open_bi());
  ASSERT_TRUE(opened) << opened.error().describe();
  GatedSource source(std::move(data));
  auto receiving = runtime::spawn(d.rt.executor(), drive_receive(d.b, id, opened->send, source,
                                                                  rate::RateMeter(d.clock), manifest, false));
  auto set_phase = [&](Phase phase) {
    auto state = d.b->lock();
    model::find_job(*state, id)->view.phase = phase;
  };
  ASSERT_TRUE(d.timer_armed());  // the receive's ticks
  d.clock.advance(60s);
  ASSERT_TRUE(d.timer_armed());  // the tick that came has been taken, and the next one waits
  set_phase(Phase::Saving);
  d.clock.advance(250ms);

  auto at_a = d.rt.block_on(runtime::timeout(runtime::real_clock(), 5s, d.at_a.accept_bi()));
  ASSERT_TRUE(at_a) << at_a.error().describe();
  auto next = [&](std::chrono::milliseconds limit) {
    return d.rt.block_on(runtime::timeout(runtime::real_clock(), limit, read_code(at_a->recv)));
  };
  auto first = next(5s);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(*first, 3);

  // The code's tick has noted its time and waits for the next one; a tick 19.5 s on has its look
  // and waits again without a code, which the codes read below would show (3, 3, then 2).
  ASSERT_TRUE(d.timer_armed());
  d.clock.advance(19'500ms);
  ASSERT_TRUE(d.timer_armed());
  d.clock.advance(500ms);
  auto second = next(5s);
  ASSERT_TRUE(second) << second.error().describe();
  EXPECT_EQ(*second, 3);

  source.gate.notify_one();
  auto saved = d.rt.block_on(receiving.join());
  ASSERT_TRUE(saved) << saved.error().describe();
  auto last = next(5s);
  ASSERT_TRUE(last) << last.error().describe();
  EXPECT_EQ(*last, 2);
  EXPECT_FALSE(next(5s));  // the send half ended
  std::ifstream in(*saved, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

}  // namespace
}  // namespace ostrel::net
