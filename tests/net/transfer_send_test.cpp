#include "net/reliable/send.hpp"

#include <gtest/gtest.h>

#include "model/outbox/record.hpp"
#include "support/run_task.hpp"
#include "support/sandbox.hpp"

namespace ostrel::net::reliable {
namespace {

TEST(SendTransfer, OfferKindFollowsTheLink) {
  struct Case {
    bool modern, previews, compression;
    std::uint8_t kind;
  };
  for (const Case c : {Case{true, true, true, 6}, Case{false, false, false, 2}, Case{false, true, false, 3},
                       Case{false, false, true, 4}, Case{false, true, true, 5}}) {
    EXPECT_EQ(offer_kind({.previews = c.previews, .compression = c.compression, .modern = c.modern}), c.kind);
  }
}

// A failed save of the first offered time ends the attempt but keeps the time in memory (it
// used to be dropped, so the next attempt started the offer's lifetime again); a failed save of
// the accept puts the flag back.
TEST(SendTransfer, FailedSavesKeepTheOfferedTimeAndPutTheAcceptBack) {
  testing::Sandbox dir;
  auto core = std::make_shared<model::Core>(dir.path(), crypto::generate_key_pair(), std::nullopt,
                                            [](model::CoreEvent) {}, model::CoreState{}, nullptr, nullptr);
  model::Job job = model::new_job(model::EndpointId{}, "Ana", files::Manifest{});
  const std::string id = job.id();
  job.record = model::Record{id, model::EndpointId{}, std::nullopt, model::Meta{id, "", 12, std::nullopt}, false,
                             model::SendPayload{}, std::nullopt};
  core->lock()->jobs.push_back(std::move(job));  // no "transfers" folder: every save fails

  EXPECT_FALSE(testing::run_task(prepare_offer(*core, id, true)).has_value());
  EXPECT_TRUE(core->lock()->jobs.front().record->meta.offered.has_value());

  EXPECT_FALSE(testing::run_task(begin_sending(*core, id)).has_value());
  EXPECT_FALSE(core->lock()->jobs.front().record->accepted);

  core->lock()->jobs.front().record->accepted = true;
  auto old_peer = testing::run_task(prepare_offer(*core, id, false));
  ASSERT_FALSE(old_peer.has_value());
  EXPECT_EQ(old_peer.error().message, "Your friend needs to update Ostrel to resume.");
}

}  // namespace
}  // namespace ostrel::net::reliable
