/*
 * Finds out whether the senders of paused incoming jobs still hold their transfers, and ends the
 * jobs they have dropped. probe_outgoing collects the candidates under the lock and spawns a
 * probe_transfer for each, which asks through send_transfer_probe and acts on the answer. Two ids
 * travel together: the transfer id goes to the sender, while the job id finds the local job and
 * its checkpoint.
 */
#include "net/reliable/probe.hpp"

#include <string>
#include <utility>
#include <vector>

#include <asio/this_coro.hpp>

#include "base/json.hpp"
#include "model/core.hpp"
#include "model/jobs.hpp"
#include "net/frame.hpp"
#include "net/links.hpp"
#include "net/protocol.hpp"
#include "net/resume/checkpoint.hpp"
#include "runtime/clock.hpp"

namespace ostrel::net {
namespace {

// Cancels job `id` when it is paused; false when there is no such job.
bool cancel_paused(model::Core& core, const std::string& id) {
  auto state = core.lock();
  for (model::Job& job : state->jobs) {
    // Paused is tested again because the job may have resumed while the probe waited for its
    // answer. Test and cancel share one hold of the lock, so it can't resume between them.
    if (job.id() == id && job.view.paused) {
      job.token.cancel();
      return true;
    }
  }
  return false;
}

}  // namespace

runtime::Task<Result<std::uint8_t>> send_transfer_probe(const p2p::Connection& connection, std::string transfer_id) {
  auto opened = co_await connection.open_bi();
  if (!opened) co_return std::unexpected(opened.error());
  p2p::BiStream stream = std::move(*opened);
  if (Status kind = co_await write_code(stream.send, MessageKind::Probe); !kind) {
    co_return std::unexpected(kind.error());
  }
  if (Status id = co_await write_frame(stream.send, json::Json(std::move(transfer_id)), MAX_PROBE_FRAME); !id) {
    co_return std::unexpected(id.error());
  }
  // Ends only the send half; the answer still arrives on the receive half.
  if (Status finished = stream.send.finish(); !finished) co_return std::unexpected(finished.error());
  co_return co_await read_code(stream.recv);
}

runtime::Task<void> probe_transfer(p2p::Connection connection, std::string transfer_id, std::string job_id,
                                   CorePtr core) {
  runtime::Clock& clock = *core->lock()->clock;
  // The deadline covers opening, writing and reading, but not the wait for the checkpoint below.
  auto answer = co_await runtime::timeout(clock, PROBE_DEADLINE, send_transfer_probe(connection, std::move(transfer_id)));
  if (!answer || !is_code(*answer, ProbeAnswer::NotHeld)) co_return;
  // Held open across the end of the job, which deletes it: see CheckpointFile.
  CheckpointFile checkpoint = co_await hold_checkpoint(core->data_dir, job_id);
  const auto executor = co_await asio::this_coro::executor;
  // Closing is tested first, so that during a shutdown the token stays untouched and the job
  // remains paused. finish_job runs after cancel_paused has released the lock.
  if (!core->closing.is_cancelled() && cancel_paused(*core, job_id)) {
    model::finish_job(*core, job_id, model::Outcome::cancelled());
  }
  runtime::release_on_pool(executor, std::move(checkpoint));
}

void probe_outgoing(const CorePtr& core, const runtime::Executor& executor) {
  // Holds its own strings and connection, since references into the job list are good only under
  // the lock.
  struct Probe {
    p2p::Connection connection;
    std::string transfer_id;
    std::string job_id;
  };
  std::vector<Probe> probes;
  {
    auto state = core->lock();
    for (const model::Job& job : state->jobs) {
      // The record is needed for the peer and the transfer id. Two paused jobs from one peer give
      // two probes.
      if (!job.view.paused || !job.view.incoming || !job.record) continue;
      const model::EndpointId& peer = job.record->peer;
      const auto link = state->links.find(peer);
      if (link == state->links.end() || !link->second.caps.modern) continue;
      auto connection = net::friend_link(*state, peer);
      if (!connection) continue;
      probes.push_back(Probe{std::move(*connection), job.record->meta.id, job.id()});
    }
  }
  // Started once the lock is released, since each probe may take it.
  for (Probe& probe : probes) {
    // Each task gets its own share of Core, which keeps it alive until the probe ends.
    core->tasks.spawn(executor,
                      probe_transfer(std::move(probe.connection), std::move(probe.transfer_id),
                                     std::move(probe.job_id), core),
                      "probing a transfer");
  }
}

}  // namespace ostrel::net
