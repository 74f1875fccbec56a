/*
 * Carries one outgoing job from its saved payload to a recorded outcome. run_outgoing_transfer
 * copies what it needs out of the job under the lock, then races deliver_outgoing against the
 * closing of Core and the job's own token. deliver_outgoing works in rounds: it looks up the link
 * under the lock, sends with the lock released, and either returns a final result or pauses the
 * job and looks again. Friendship, the job's existence and its expiry are read afresh each round,
 * so a change between attempts ends the loop.
 */
#include "net/reliable/delivery.hpp"

#include "model/helpers.hpp"
#include "model/outbox/record.hpp"
#include "net/links.hpp"
#include "net/offer_edits.hpp"
#include "net/reliable/send.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace ostrel::net::reliable {

namespace {

// True when the connection reports a close now or within CLOSE_GRACE.
runtime::Task<bool> closed_within_grace(runtime::Clock& clock, const p2p::Connection& connection) {
  if (connection.close_reason()) co_return true;
  auto won = co_await runtime::select_biased(connection.closed(), clock.sleep_until(clock.now() + CLOSE_GRACE));
  co_return won.index == 0;
}

}  // namespace

runtime::Task<Result<model::Phase>> deliver_outgoing(std::shared_ptr<model::Core> core, std::string id,
                                                     model::EndpointId peer, files::Prepared prepared) {
  // The lock is a temporary that ends with this statement; only the clock reference outlives it.
  runtime::Clock& clock = *core->lock()->clock;
  for (;;) {
    p2p::Connection connection;
    model::Capabilities caps;
    std::uint64_t links_seen = 0;
    {
      auto state = core->lock();
      // Read under the same lock as the lookup: a link stored afterwards moves the count past this
      // value, so the wait below doesn't miss it.
      links_seen = core->link_up.count();
      if (!require_friend(state->profile, peer)) co_return fail(std::string(NOT_A_FRIEND));
      const model::Job* job = model::find_job(*state, id);
      if (job == nullptr) co_return fail(std::string(TRANSFER_CANCELLED));
      // The limit is inclusive: with expires at 1000, a round at 999 goes on and one at 1000
      // fails. A running attempt isn't cut short here.
      if (job->view.expires && model::unix_now() >= *job->view.expires) co_return fail(std::string(OFFER_EXPIRED));
      auto live = net::friend_link(*state, peer);
      auto link = state->links.find(peer);
      if (live && link != state->links.end()) {
        connection = *live;
        caps = link->second.caps;
      }
    }
    if (!connection) {
      // The next look comes after the pause, or as soon as a link is stored.
      co_await runtime::select_biased(core->link_up.notified(links_seen), runtime::sleep(clock, DELIVERY_PAUSE));
      continue;
    }
    auto attempt = co_await send_transfer(core, id, connection, prepared, caps);
    // Queued is the one successful result that leads to another round.
    if (attempt && *attempt != model::Phase::Queued) co_return *attempt;
    if (!attempt) {
      if (!caps.modern) co_return attempt;
      // A failure is retried only if the connection closes too. One that stays open through the
      // grace time points to the transfer itself, so the error is final.
      if (!co_await closed_within_grace(clock, connection)) co_return attempt;
    }
    model::pause_job(*core, id);
    core->greet.notify_one();
    connection = {};
    co_await runtime::sleep(clock, DELIVERY_PAUSE);
  }
}

runtime::Task<void> run_outgoing_transfer(std::shared_ptr<model::Core> core, std::string id) {
  model::EndpointId peer;
  files::Prepared prepared;
  runtime::CancellationToken token;
  {
    auto state = core->lock();
    const model::Job* job = model::find_job(*state, id);
    if (job == nullptr || !job->record) co_return;
    const auto* send = std::get_if<model::SendPayload>(&job->record->payload);
    if (send == nullptr) co_return;
    peer = job->record->peer;
    prepared = send->prepared;
    token = job->token;
  }
  auto won = co_await runtime::select_biased(core->closing.cancelled(), token.cancelled(),
                                             deliver_outgoing(core, id, peer, std::move(prepared)));
  if (won.index == 0) co_return;
  // Stands when the token wins the race, and for a phase other than Done or Declined.
  model::Outcome outcome = model::Outcome::cancelled();
  if (won.index == 2) {
    auto& result = won.get<2>();
    if (!result) {
      outcome = model::Outcome::failed(result.error());
    } else if (*result == model::Phase::Done) {
      outcome = model::Outcome::done();
    } else if (*result == model::Phase::Declined) {
      outcome = model::Outcome::declined();
    }
  }
  const bool done = outcome.is_done();
  // The token comes before the attempt's result, whichever woke the task first: removing the
  // friend cancels the job and then closes the link, and the write that the close fails can end
  // the attempt before the cancellation wakes the task.
  if (!done && token.is_cancelled()) outcome = model::Outcome::cancelled();
  // Closing can also begin after the race was decided. A finished delivery is still recorded then,
  // so that it isn't sent again.
  if (core->closing.is_cancelled() && !done) co_return;
  model::finish_job(*core, id, std::move(outcome));
}

}  // namespace ostrel::net::reliable
