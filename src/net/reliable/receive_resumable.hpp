#pragma once
// The receiving side of a reliable offer (kind 6). A new offer waits for the user's answer while
// the sender keeps its metadata current; once accepted, the acceptance is saved as the transfer's
// record, the checkpoint tells the sender where to resume, and the stored data is replayed to the
// saver before the live data is appended. A resume (an accepted transfer offered again after an
// interruption) skips the approval and goes straight to the checkpoint.
//
// Codes after the offer, as the receiver sees them:
//   sender -> receiver  1 + Meta frame   an offer update, while the answer is awaited
//   receiver -> sender  0                declined; the send half is ended
//   receiver -> sender  1 + u64 (BE)     accepted or resumed, with the resume offset
//   sender -> receiver  2                go-ahead: the data stream from the resume offset follows
//   receiver -> sender  3, 2             still saving, saved (the receive driver)
//
// Everything runs in the task that serves the offer's stream; the caller races it against
// Core's closing token and the job's token and decides what an interruption leaves.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "files/manifest.hpp"
#include "model/core.hpp"
#include "model/events.hpp"
#include "model/jobs.hpp"
#include "model/meta.hpp"
#include "net/resume/checkpoint.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace ostrel::net {

using namespace std::chrono_literals;

// How often the waiting offer checks its lifetime.
inline constexpr auto OFFER_CHECK = 500ms;
// The Meta frame after an update code, and the go-ahead after the resume offset.
inline constexpr auto OFFER_UPDATE_LIMIT = 12s;
inline constexpr auto GO_AHEAD_LIMIT = 12s;

inline constexpr std::string_view INVALID_OFFER_UPDATE = "Invalid offer update.";
inline constexpr std::string_view UNEXPECTED_TRANSFER_RESPONSE = "Unexpected transfer response.";
inline constexpr std::string_view TRANSFER_INTERRUPTED = "Transfer interrupted.";

// What a new offer brings beside the stream: the user's answer and the offer's notification.
struct Approval {
  runtime::OneshotReceiver<bool> answer;
  model::event::Notify notify;
};

// True when `meta` has a lifetime and it has run out at `now` (Unix seconds).
bool offer_lapsed(const model::Meta& meta, std::uint64_t now);

// Receives the transfer of job `id`, whose token is `token`, from `peer`: done with the saved
// path, declined, cancelled, or failed. `approval` is given for a new offer only. `checkpoint` is
// set once the checkpoint is open, so that the caller can keep it open until the job has ended.
runtime::Task<model::Outcome> receive_resumable(std::shared_ptr<model::Core> core, std::string id,
                                                runtime::CancellationToken token, p2p::SendStream& send,
                                                p2p::RecvStream& recv, model::EndpointId peer, model::Meta meta,
                                                files::Manifest manifest, std::optional<Approval> approval,
                                                CheckpointFile& checkpoint);

// Saves the accepted offer as job `id`'s record and moves the job to receiving: "Offer expired.",
// "This person isn't in your friends list.", "Transfer cancelled." (no live job with that id) or
// save_record's message. The job holds the record from the queueing on, so that a cancel
// meanwhile removes the file after it was written; the caller fails the job when the save
// fails. `core` must outlive the task.
runtime::Task<Status> store_incoming_offer(model::Core& core, std::string_view id, const model::EndpointId& peer,
                                           const model::Meta& meta, const files::Manifest& manifest);

// Reads codes until the go-ahead (2), reading and dropping offer updates (1 and a Meta frame);
// any other code is "Unexpected transfer response.". No deadline of its own.
runtime::Task<Status> await_go_ahead(p2p::RecvStream& recv);

}  // namespace ostrel::net
