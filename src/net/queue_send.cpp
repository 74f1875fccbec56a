/*
 * Takes a send from request to running delivery. queue_send checks the request under the main
 * lock, builds the send list with the lock released, then locks again to repeat the check and add
 * the job together with its queued record write. Delivery starts only once that write has
 * succeeded; a failed one takes the job and the record away again. Jobs that carry the `deliver`
 * flag skip all this and go straight to start_delivery.
 */
#include "net/queue_send.hpp"

#include <asio/this_coro.hpp>

#include "base/text.hpp"
#include "files/send_list.hpp"
#include "gallery/picks.hpp"
#include "model/jobs.hpp"
#include "model/outbox/record.hpp"
#include "net/links.hpp"
#include "net/offer_edits.hpp"
#include "net/reliable/delivery.hpp"

namespace ostrel::net {

// Closing is tested first and friendship second, so a repeated agent request to someone who is no
// longer a friend gets NOT_A_FRIEND, not the earlier id.
SendCheck check_send_request(const model::Core& core, const model::EndpointId& peer,
                             const std::optional<model::AgentRequest>& agent, const model::CoreState& state) {
  if (core.closing.is_cancelled()) return Error(std::string(model::CLOSING_MESSAGE));
  if (!require_friend(state.profile, peer)) return Error(std::string(NOT_A_FRIEND));
  if (!agent || state.jobs.empty()) return std::monostate{};
  for (const auto& job : state.jobs) {
    if (!job.agent || job.agent->key != agent->key) continue;
    // The key names the request and the fingerprint tells whether it is the same one: an equal
    // pair gives the earlier job's id, while a known key with another fingerprint is refused.
    if (job.agent->fingerprint == agent->fingerprint) return job.id();
    return Error(std::string(REQUEST_ID_REUSED));
  }
  return std::monostate{};
}

runtime::Task<Result<std::string>> send_dropped(std::shared_ptr<model::Core> core, SendRequest request) {
  request.note = clean_note(request.note);
  co_return co_await queue_send(std::move(core), std::move(request));
}

runtime::Task<Result<std::string>> queue_send(std::shared_ptr<model::Core> core, SendRequest request) {
  {
    // An early check, so that a request bound to fail, or one already queued, costs no walk
    // through the files.
    auto state = core->lock();
    SendCheck check = check_send_request(*core, request.peer, request.agent, *state);
    if (auto* error = std::get_if<Error>(&check)) co_return std::unexpected(std::move(*error));
    if (auto* existing = std::get_if<std::string>(&check)) co_return std::move(*existing);
  }

  // A named job: GCC 12 destroys a capturing lambda temporary of a co_await twice.
  auto build = [paths = request.paths] { return files::prepare_send_list(paths); };
  auto built = co_await runtime::spawn_blocking(std::move(build));
  if (!built) co_return std::unexpected(built.error());
  files::Prepared prepared = std::move(*built);

  std::vector<model::ItemPath> sources;
  // The paths are copied out here because `prepared` is moved into the record further down.
  for (const auto& pick : gallery::pick_preview_images(prepared)) sources.emplace_back(pick.index, pick.source.get().path);

  std::string id;
  model::PendingWrite pending;
  {
    auto state = core->lock();
    // The lock was free while the list was built, so the friend may have been removed or the same
    // agent request queued by another call. This second check shares one lock with add_job, which
    // keeps two equal requests from both adding a job.
    SendCheck check = check_send_request(*core, request.peer, request.agent, *state);
    if (auto* error = std::get_if<Error>(&check)) co_return std::unexpected(std::move(*error));
    if (auto* existing = std::get_if<std::string>(&check)) co_return std::move(*existing);
    auto contact = require_friend(state->profile, request.peer);
    if (!contact) co_return std::unexpected(Error(std::string(NOT_A_FRIEND)));

    model::Job job = model::new_job(request.peer, contact->name, prepared.manifest);
    job.agent = request.agent;
    job.sources = std::move(sources);
    id = job.id();
    model::Record record{id, request.peer, request.agent, model::Meta{id, request.note, request.hours, std::nullopt},
                         false, model::SendPayload{std::move(prepared)}, std::nullopt};
    model::set_job_meta(record.meta, job);
    auto queued = model::save_record(record, *core);
    if (!queued) co_return std::unexpected(queued.error());
    job.record = std::move(record);
    // Added together with the queued write, so that a cancel or a second request meanwhile sees
    // the job; it leaves the table again when its record could not be written.
    if (Status added = model::add_job(*state, std::move(job)); !added) {
      // The write is already queued by now, so the record has to be deleted again.
      model::queue_delete_record(*core, id);
      co_return std::unexpected(added.error());
    }
    pending = std::move(*queued);
  }
  if (Status saved = co_await pending.result(); !saved) {
    {
      auto state = core->lock();
      // Its Change never went out: the pages never saw it.
      if (model::find_active_job(*state, id) != nullptr) (void)model::discard_job(*state, id);
    }
    model::queue_delete_record(*core, id);
    co_return std::unexpected(saved.error());
  }
  core->changed();
  start_delivery(co_await asio::this_coro::executor, core, id);
  co_return id;
}

void start_delivery(const runtime::Executor& executor, std::shared_ptr<model::Core> core, std::string id) {
  // The tracker and the text are made before the spawn call, which moves `core` and `id` away;
  // arguments have no fixed order of evaluation, so a text built inside the call could read an
  // emptied id.
  runtime::TaskTracker tasks = core->tasks;
  std::string what = "delivering transfer " + id;
  tasks.spawn(executor, reliable::run_outgoing_transfer(std::move(core), std::move(id)), std::move(what));
}

std::vector<std::string> take_flagged_job_ids(std::vector<model::Job>& jobs) {
  std::vector<std::string> ids;
  for (auto& job : jobs) {
    // Reads and clears the flag in one step, so a second walk does not start the same delivery
    // twice.
    if (std::exchange(job.deliver, false)) ids.push_back(job.id());
  }
  return ids;
}

void start_flagged_deliveries(const runtime::Executor& executor, std::shared_ptr<model::Core> core) {
  std::vector<std::string> ids;
  {
    // The ids are collected under the lock and the tasks spawned after it, since a spawned task
    // may begin on this thread at once.
    auto state = core->lock();
    ids = take_flagged_job_ids(state->jobs);
  }
  for (auto& id : ids) start_delivery(executor, core, std::move(id));
}

}  // namespace ostrel::net
