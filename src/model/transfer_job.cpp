/*
 * Every change finds the job again by its id, so a job removed between two calls is met as missing
 * and no stale pointer is kept.
 */
#include "model/transfer_job.hpp"

#include <utility>

#include "model/core.hpp"
#include "model/jobs.hpp"

namespace ostrel::model {

TransferJob::TransferJob(Core& core, std::string id) : core_(core), id_(std::move(id)) {}

void TransferJob::store_progress(std::uint64_t bytes) {
  auto state = core_.lock();
  state.emit_after(model::store_progress(*state, id_, bytes));
}

void TransferJob::set_saving() { set_job_saving(core_, id_); }

TransferJob::SpeedStored TransferJob::store_speed(std::uint64_t bytes_per_second) {
  auto state = core_.lock();
  // The pointer is good only while `state` holds the lock, so lookup, phase check and change stay
  // in one locked section.
  Job* job = find_job(*state, id_);
  if (job == nullptr) return SpeedStored::Gone;
  JobEvent speed = receive_speed(*job, bytes_per_second);
  if (!speed) return SpeedStored::NotReceiving;
  state.emit_after(std::move(*speed));
  return SpeedStored::Stored;
}

runtime::TaskTracker TransferJob::tasks() const { return core_.tasks; }

}  // namespace ostrel::model
