#pragma once
// The receiving side of a direct offer (kinds 2 to 5): the offer read and turned into an incoming
// job, the wait for the user's answer, and the receive driver that runs the saver while it
// reports the speed and keeps the sender waiting during a long save.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "files/byte_source.hpp"
#include "files/manifest.hpp"
#include "model/core.hpp"
#include "model/events.hpp"
#include "model/jobs.hpp"
#include "p2p/endpoint.hpp"
#include "rate/rate.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {

using namespace std::chrono_literals;

inline constexpr auto DIRECT_FRAME_DEADLINE = 45s;
inline constexpr auto ANSWER_WAIT = 43'200s;  // 12 hours
inline constexpr auto SPEED_TICK = 250ms;
inline constexpr auto KEEP_ALIVE = 20s;
inline constexpr std::string_view DIRECT_OFFER_EXPIRED = "Offer expired. Ask your friend to resend it.";

// A ByteSource over anything with `Task<Status> read_exact(std::span<std::uint8_t>)`, borrowed.
template <class Reader>
class ReaderSource final : public files::ByteSource {
 public:
  explicit ReaderSource(Reader& reader) : reader_(reader) {}
  runtime::Task<Status> read_exact(std::span<std::uint8_t> into) override { co_return co_await reader_.read_exact(into); }

 private:
  Reader& reader_;
};

// Kinds 2 to 5 after the kind byte and the friend check: reads the offer, adds the incoming job
// and runs receive_offer against the job's token; the job is always finished.
runtime::Task<Status> handle_direct_offer(std::shared_ptr<model::Core> core, std::uint8_t kind,
                                          model::EndpointId peer, p2p::SendStream& send, p2p::RecvStream& recv,
                                          runtime::Clock& clock);

// Shows the offer, waits for the answer, replies and, once accepted, receives it.
runtime::Task<model::Outcome> receive_offer(std::shared_ptr<model::Core> core, std::string id, p2p::SendStream& send,
                                            p2p::RecvStream& recv, files::Manifest manifest, bool compressed,
                                            runtime::OneshotReceiver<bool> answer, model::event::Notify notify);

// Ends the stream with STOP_CANT_SAVE when `error` says that what arrived could not be saved,
// so that the sender's job tells of it instead of a peer that stopped reading.
void tell_save_failure(p2p::SendStream& send, p2p::RecvStream& recv, const Error& error);

// Runs the saver over `source` while reporting the speed every 250 ms; writes 3 every 20 s while
// the job saves and 2 once everything is saved. Gives the saved path.
runtime::Task<Result<std::filesystem::path>> drive_receive(std::shared_ptr<model::Core> core, std::string id,
                                                           p2p::SendStream& send, files::ByteSource& source,
                                                           rate::RateMeter meter, files::Manifest manifest,
                                                           bool compressed);

}  // namespace ostrel::net
