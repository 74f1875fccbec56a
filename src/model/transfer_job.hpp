#pragma once
// TransferJob: what the task that moves a transfer's data may do to its job, and nothing more.
//
// It names its job by local id and reaches the job table through Core's main lock, which it takes
// only for the one change and releases before the change's event goes out. Made by the transfer
// task for its data phase and used from that task; the Core must outlive it.

#include <cstdint>
#include <string>

#include "files/receive.hpp"

namespace ostrel::model {

class Core;

class TransferJob final : public files::ReceiveJob {
 public:
  TransferJob(Core& core, std::string id);

  const std::string& id() const { return id_; }

  // The first job with the id (any phase) takes `bytes` as its progress; Progress goes out even
  // when there is no such job.
  void store_progress(std::uint64_t bytes) override;
  // set_job_saving.
  void set_saving() override;
  // Core's tasks.
  runtime::TaskTracker tasks() const override;

  enum class SpeedStored : std::uint8_t {
    Stored,        // the job receives: its speed is stored and Speed went out
    NotReceiving,  // the job is in another phase: nothing changed
    Gone,          // no job has the id any more
  };
  // The receive rate, while the job receives.
  SpeedStored store_speed(std::uint64_t bytes_per_second);

 private:
  Core& core_;
  std::string id_;
};

}  // namespace ostrel::model
