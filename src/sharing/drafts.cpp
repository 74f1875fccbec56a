/*
 * Holds pending pastes in one map keyed by window label, with the mutex taken inside each method
 * so that callers need no lock. The token ties the steps together: store files a draft with its
 * token, take hands the draft out only against that token, and expire_draft uses it to recognise
 * the draft it was started for.
 */
#include "sharing/drafts.hpp"

#include <utility>

namespace ostrel::sharing {

Status Drafts::store(const std::string& label, Draft draft) {
  std::lock_guard lock(mutex_);
  if (drafts_.size() >= MAX_DRAFTS) return fail(std::string(CLOSE_ANOTHER_PREVIEW));
  drafts_.insert_or_assign(label, std::move(draft));
  return {};
}

Result<Draft> Drafts::take(std::string_view label, const model::EndpointId& peer, std::string_view token,
                           runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = drafts_.find(std::string(label));
  // One message covers every mismatch, so the caller cannot tell which test failed. A `now` equal
  // to the expiry is already too late.
  if (found == drafts_.end() || found->second.token != token || found->second.peer != peer ||
      !(now < found->second.expires)) {
    return fail(std::string(PASTE_AGAIN));
  }
  Draft draft = std::move(found->second);
  drafts_.erase(found);
  return draft;
}

void Drafts::remove(std::string_view label) {
  std::lock_guard lock(mutex_);
  drafts_.erase(std::string(label));
}

void Drafts::remove_if_token(std::string_view label, std::string_view token) {
  std::lock_guard lock(mutex_);
  auto found = drafts_.find(std::string(label));
  if (found != drafts_.end() && found->second.token == token) drafts_.erase(found);
}

std::size_t Drafts::size() const {
  std::lock_guard lock(mutex_);
  return drafts_.size();
}

Result<Draft> take_draft(Drafts& drafts, std::string_view label, const model::EndpointId& peer, std::string_view token,
                         runtime::Clock::time_point now) {
  return drafts.take(label, peer, token, now);
}

void remove_draft(Drafts& drafts, std::string_view label) { drafts.remove(label); }

runtime::Task<void> expire_draft(std::shared_ptr<Drafts> drafts, runtime::Clock& clock, std::string label,
                                 std::string token) {
  // If the window pastes again 60 s into this wait, the label then carries another token, and the
  // wake at 120 s removes nothing.
  co_await runtime::sleep(clock, DRAFT_LIFETIME);
  drafts->remove_if_token(label, token);
}

}  // namespace ostrel::sharing
