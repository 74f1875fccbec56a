/*
 * Acts on an incoming offer only while offer_pending, which takes Core's lock itself, still finds
 * it waiting: notify_offer then draws attention, focus_offer opens the main window at it.
 */
#include "notifications/offer_toast.hpp"

#include <utility>

#include "model/jobs.hpp"
#include "notifications/attention.hpp"

namespace ostrel::notifications {

bool offer_pending(const model::event::Notify& offer, model::Core& core) {
  if (offer.token.is_cancelled() || core.closing.is_cancelled()) return false;
  // Held until the return, since `job` points into the state it guards.
  auto state = core.lock();
  const model::Job* job = model::find_job(*state, offer.id);
  return job != nullptr && job->view.incoming && job->phase() == model::Phase::Incoming && job->answer.has_value();
}

runtime::Task<void> notify_offer(std::shared_ptr<desktop::AppHandle> app, model::event::Notify offer) {
  auto core = app->state().get<model::Core>();
  // The lock is free again here, so the offer may still end before the attention is drawn.
  if (!core || !offer_pending(offer, *core)) co_return;
  draw_attention(std::move(app), std::move(offer.title), std::move(offer.body));
}

void focus_offer(std::shared_ptr<desktop::AppHandle> app, model::event::Notify offer) {
  auto core = app->state().get<model::Core>();
  if (!core || !offer_pending(offer, *core)) return;
  (void)app->emit_all("focus-offer", json::Json(offer.id));  // a failed send is ignored
  app->show_window("main");
}

}  // namespace ostrel::notifications
