#pragma once
// Edits a sender makes to an offer that has not started, the entry list a receiving page asks
// for, the notification text of an incoming offer, and the structural check of a Previews frame.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "files/manifest.hpp"
#include "gallery/image_permit.hpp"
#include "model/core.hpp"
#include "model/events.hpp"
#include "model/jobs.hpp"
#include "runtime/task.hpp"

namespace ostrel::net {

inline constexpr std::size_t MAX_OFFER_PREVIEWS = 6;
inline constexpr std::size_t MAX_PREVIEW_TEXT = 87'384;           // base64 of 65,536 bytes
inline constexpr std::size_t MAX_PREVIEW_TEXT_UNPADDED = 87'382;  // the same without "="

inline constexpr std::string_view OFFER_GONE = "This offer is no longer available.";
inline constexpr std::string_view OFFER_EXPIRED = "Offer expired.";
inline constexpr std::string_view ALREADY_STARTED = "This transfer has already started.";
inline constexpr std::string_view NOTES_NEED_UPDATE = "Your friend needs to update Ostrel to receive notes.";
inline constexpr std::string_view FOLDER_OFFER_GONE = "This folder offer is no longer available.";

// The page action "expiry": the offer's lifetime becomes `hours`, counted from the first offer.
// The record is written with the main lock released; `core` must outlive the task.
runtime::Task<Status> set_expiry(model::Core& core, std::string id, std::uint16_t hours);
// A note as the user typed it, White_Space trimmed from both ends and every "\r\n" made "\n".
std::string clean_note(std::string_view note);

// The page action "note": the note cleaned as above.
runtime::Task<Status> set_note(model::Core& core, std::string id, std::string note);

// The command "offer_entries": the whole entry list of an incoming folder offer still waiting
// for its answer.
Result<std::vector<files::Entry>> list_offer_entries(model::Core& core, std::string_view id);

// The notification of a new incoming job, before it is added to the table.
model::event::Notify offer_text(const model::Job& job);

// 1 to 6 pairs, each image text 1 to 87,384 bytes and at most 87,382 without its trailing "=".
bool check_previews(const std::vector<gallery::PreviewPair>& pairs);

}  // namespace ostrel::net
