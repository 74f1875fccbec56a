#pragma once
// One attempt to deliver an outgoing transfer over the friend's live connection: the offer, the
// wait for the answer (with offer updates every 500 ms for a reliable offer), the data stream and
// the delivery confirmation.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "files/manifest.hpp"
#include "files/pack/pack_folder.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "model/meta.hpp"
#include "model/peer_link.hpp"
#include "p2p/endpoint.hpp"
#include "runtime/task.hpp"

namespace ostrel::net::reliable {

using namespace std::chrono_literals;

inline constexpr auto OPEN_LIMIT = 12s;
inline constexpr auto OFFER_FRAME_LIMIT = 45s;
inline constexpr auto UPDATE_LIMIT = 12s;
inline constexpr auto RESUME_LIMIT = 12s;
inline constexpr auto CONFIRM_LIMIT = 90s;
inline constexpr auto META_CHECK = 500ms;
// How long a stream that failed is read for the receiver's reason, which its reset brings.
inline constexpr auto STOP_CODE_WAIT = 2s;

inline constexpr std::string_view FRIEND_GONE = "Your friend is no longer available.";
using files::TRANSFER_CANCELLED;
inline constexpr std::string_view MISSING_TRANSFER = "Missing transfer.";
inline constexpr std::string_view NEEDS_UPDATE_TO_RESUME = "Your friend needs to update Ostrel to resume.";
inline constexpr std::string_view UNEXPECTED_RESPONSE = "Unexpected response.";
inline constexpr std::string_view NOT_CONFIRMED = "Delivery wasn't confirmed.";
inline constexpr std::string_view NO_CONFIRMATION = "Couldn't confirm delivery.";
inline constexpr std::string_view RECEIVER_CANT_SAVE = "Your friend couldn't save this transfer.";

// The offer kind byte for an offer that uses `used` of its link's capabilities: 6 on a modern
// link, else 2 (+1 with previews, +2 with compression).
std::uint8_t offer_kind(model::Capabilities used);

// Before the offer is written: the offer's Meta, its first offered time saved; the job waits.
// A failed save ends the attempt and keeps the offered time in memory. The record is written
// with the main lock released; `core` must outlive the task.
runtime::Task<Result<model::Meta>> prepare_offer(model::Core& core, std::string_view id, bool modern);
// After the receiver accepted: the record accepted and saved, the job sending. On a failed save
// the record's accepted flag is put back.
runtime::Task<Status> begin_sending(model::Core& core, std::string_view id);

// Byte 1 and the Meta frame, in one write.
runtime::Task<Status> send_offer_update(p2p::SendStream& stream, const model::Meta& meta);

// One attempt over a link with `caps`; gives Done, Declined, Cancelled or Queued (try again
// later), or a user message.
runtime::Task<Result<model::Phase>> send_transfer(std::shared_ptr<model::Core> core, std::string id,
                                                  p2p::Connection connection, files::Prepared prepared,
                                                  model::Capabilities caps);

}  // namespace ostrel::net::reliable
