/*
 * Checks when an incoming offer still counts as waiting, and what its toast does to the main
 * window. The cases plant a job in a loaded core that a fake app manages, pair it with a Notify
 * event of the same id, alter one of them or the core, and then look at offer_pending or at the
 * calls the fake app recorded.
 */
#include "notifications/offer_toast.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/core.hpp"
#include "model/jobs.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_app.hpp"
#include "support/sandbox.hpp"

namespace ostrel::notifications {
namespace {

class OfferToastTest : public ::testing::Test {
 public:  // the cases' steps reach in through the fixture
  // Members are initialised before this body, so the core is loaded by the time the app receives
  // it. notify_offer and focus_offer are handed just the app and the event.
  OfferToastTest() { app->state().manage(core); }

  static std::shared_ptr<model::Core> load(const testing::Sandbox& sandbox) {
    auto core = model::load_core(sandbox / "data", sandbox / "Downloads", [](model::CoreEvent) {});
    EXPECT_TRUE(core) << core.error().describe();
    return *core;
  }

  // An incoming offer waiting for the user's answer; its event carries a token of its own.
  model::event::Notify waiting_offer(const std::string& id) {
    auto [answer, receiver] = runtime::oneshot<bool>();
    // Held by the fixture so that the receiving end outlives this function and the job's answer
    // still has someone waiting for it.
    receivers.push_back(std::move(receiver));
    model::Job job = model::new_job(model::EndpointId{}, "Ann", files::Manifest{}, std::move(answer));
    // The job and the event are tied together by this id alone.
    job.view.id = id;
    core->lock()->jobs.push_back(std::move(job));
    return model::event::Notify{id, "Ann wants to send you a file", "a.txt", runtime::CancellationToken()};
  }
  // The id must belong to a planted job, because the search result is dereferenced unchecked.
  model::Job& job(const std::string& id) { return *model::find_job(*core->lock(), id); }

  testing::Sandbox sandbox;
  // Declared after the sandbox because loading needs its directories; destruction then runs in
  // reverse, core first.
  std::shared_ptr<model::Core> core = load(sandbox);
  std::shared_ptr<testing::FakeApp> app = std::make_shared<testing::FakeApp>();
  std::vector<runtime::OneshotReceiver<bool>> receivers;
};

TEST_F(OfferToastTest, anOfferIsPendingOnlyWhileItsAnswerIsAwaited) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the fixture and the event
    // as arguments.
    void (*change)(OfferToastTest&, model::event::Notify&);
    bool pending;
  };
  const Case cases[] = {
      {"waiting", [](OfferToastTest&, model::event::Notify&) {}, true},
      {"toast no longer wanted", [](OfferToastTest&, model::event::Notify& e) { e.token.cancel(); }, false},
      {"application closing", [](OfferToastTest& t, model::event::Notify&) { t.core->closing.cancel(); }, false},
      {"answered", [](OfferToastTest& t, model::event::Notify& e) { t.job(e.id).answer.reset(); }, false},
      {"receiving", [](OfferToastTest& t, model::event::Notify& e) { t.job(e.id).view.phase = model::Phase::Receiving; }, false},
      {"outgoing", [](OfferToastTest& t, model::event::Notify& e) { t.job(e.id).view.incoming = false; }, false},
      {"unknown id", [](OfferToastTest&, model::event::Notify& e) { e.id = "other"; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Jobs of earlier cases stay in the core, so a fresh id per case, offer-0 to offer-6, keeps
    // lookups apart.
    model::event::Notify offer = waiting_offer("offer-" + std::to_string(n++));
    c.change(*this, offer);
    EXPECT_EQ(offer_pending(offer, *core), c.pending) << c.what;
  }
}

TEST_F(OfferToastTest, theToastDrawsAttentionToTheMainWindowWhileTheOfferWaits) {
  auto runtime = runtime::Runtime::single_threaded();
  app->windows = {{"main", false}};
  model::event::Notify offer = waiting_offer("a");
  ASSERT_TRUE(runtime.block_on(notify_offer(app, offer)));
  EXPECT_EQ(app->take_calls(), std::vector<std::string>{"draw attention main Ann wants to send you a file \u00B7 a.txt"});

  job("a").answer.reset();  // the user answered meanwhile
  // An offer that is no longer waiting is a quiet success, not an error.
  ASSERT_TRUE(runtime.block_on(notify_offer(app, offer)));
  EXPECT_TRUE(app->take_calls().empty());
}

TEST_F(OfferToastTest, attentionLeavesAFocusedMainWindowAlone) {
  auto runtime = runtime::Runtime::single_threaded();
  app->windows = {{"main", true}};
  ASSERT_TRUE(runtime.block_on(notify_offer(app, waiting_offer("a"))));
  EXPECT_TRUE(app->take_calls().empty());
}

TEST_F(OfferToastTest, activatingTheToastBringsOnlyAWaitingOfferForward) {
  app->windows = {{"main", false}};
  model::event::Notify offer = waiting_offer("a");
  focus_offer(app, offer);
  // The order matters: the event naming the offer goes out before the window is shown.
  EXPECT_EQ(app->take_calls(), (std::vector<std::string>{R"(emit all focus-offer "a")", "show main"}));

  job("a").answer.reset();  // answered, or cancelled by the sender, before the click
  focus_offer(app, offer);
  EXPECT_TRUE(app->take_calls().empty());

  // This offer keeps its answer, so only the closing core can account for the silence.
  model::event::Notify closing = waiting_offer("b");
  core->closing.cancel();
  focus_offer(app, closing);
  EXPECT_TRUE(app->take_calls().empty());
}

}  // namespace
}  // namespace ostrel::notifications
