#pragma once
// The toast of an incoming offer, and the question every step of it asks: is the offer still
// waiting for the user's answer?

#include <memory>

#include "desktop/app_handle.hpp"
#include "model/core.hpp"
#include "model/events.hpp"
#include "runtime/task.hpp"

namespace ostrel::notifications {

// False once the event's token or Core's closing token is cancelled; otherwise whether the job
// with the event's id is still an incoming offer awaiting the user's answer. Takes the main lock
// briefly; any thread that does not hold it.
bool offer_pending(const model::event::Notify& offer, model::Core& core);

// The task started, tracked, for each incoming offer. Until desktop toasts are built it only
// draws the user's attention with the event's title and body, while the offer still waits.
runtime::Task<void> notify_offer(std::shared_ptr<desktop::AppHandle> app, model::event::Notify offer);

// The user activated the toast of `offer`; main thread, where the toast posts it. While the offer
// still waits for an answer, every window hears "focus-offer" with its transfer id and the main
// window comes forward; otherwise nothing happens.
void focus_offer(std::shared_ptr<desktop::AppHandle> app, model::event::Notify offer);

}  // namespace ostrel::notifications
