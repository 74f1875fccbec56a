#pragma once
// The end of a paste preview ("clipboard_decide"): the window's draft taken back by its token and
// either dropped or sent exactly as previewed. A text goes as a conversation message; files,
// a pasted picture included, are staged in a "clip-" folder and sent as an ordinary transfer of
// SEND_OFFER_HOURS without a note, and the folder gets its marker once the transfer is queued.

#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "model/core.hpp"
#include "runtime/task.hpp"
#include "sharing/drafts.hpp"

namespace ostrel::sharing {

// Queues a message to a friend (the conversations' send_message), or says why not.
using MessageSender = std::function<Status(model::Core& core, const model::EndpointId& peer, const std::string& text)>;

// PASTE_AGAIN unless the window `window` holds a live draft for `peer` with `token` (also when
// `send` is false, which otherwise drops the draft and succeeds). Sending checks the window and
// friend again (check_paste_target); a taken draft is gone whatever happens next. A marker that
// cannot be written is reported although the transfer stays queued.
runtime::Task<Status> clipboard_decide(std::string window, std::shared_ptr<model::Core> core,
                                       std::shared_ptr<Drafts> drafts, MessageSender send_message, std::string peer,
                                       std::string token, bool send);

}  // namespace ostrel::sharing
