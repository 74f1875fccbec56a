#pragma once
// The add path for a pasted invite: a link goes straight to model::add_friend; an emoji code is
// decoded, its record looked up at the record relay within 8 s, opened and checked, and the link
// inside goes to add_friend.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "model/endpoint_id.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"

namespace ostrel::model {
class Core;
}

namespace ostrel::invite {

inline constexpr std::chrono::seconds LOOKUP_DEADLINE{8};

// model::check_invite_text with this module's emoji reader: accepts a link or an emoji code.
Status check_pasted_invite(std::string_view text);

// Adds the inviter of a pasted link or emoji code as an outgoing contact; gives its endpoint id.
// `clock` must outlive the task; the lookup is given LOOKUP_DEADLINE on it.
runtime::Task<Result<model::EndpointId>> add_pasted_invite(std::shared_ptr<model::Core> core,
                                                           runtime::Clock& clock, std::string text);

}  // namespace ostrel::invite
