#include "runtime/detail/waiter.hpp"

#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>

namespace ostrel::runtime::detail {

namespace {

class ParkedTasksService final : public asio::execution_context::service {
 public:
  using key_type = ParkedTasksService;
  static inline asio::execution_context::id id;

  explicit ParkedTasksService(asio::execution_context& context)
      : asio::execution_context::service(context), core(std::make_shared<ParkedTasks::Core>()) {}

  // Runs before the scheduler's own shut-down (services stop in reverse order of creation, and
  // this one is made at the first wait), so what the dropped tasks post on their way out is
  // still destroyed by the scheduler. Every service is still whole here: a wake-up that another
  // thread has under way is let finish its post before any of them is freed.
  void shutdown() override {
    std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> parked;
    {
      std::lock_guard lock(core->mutex);
      core->closed = true;
      parked = std::move(core->parked);
      core->parked.clear();
    }
    for (auto& [key, weak] : parked) {
      if (auto w = weak.lock()) w->abandon();
    }
    std::unique_lock lock(core->mutex);
    core->idle.wait(lock, [&] { return core->waking == 0; });
  }

  std::shared_ptr<ParkedTasks::Core> core;
};

}  // namespace

std::shared_ptr<ParkedTasks::Core> ParkedTasks::of(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::use_service<ParkedTasksService>(context).core;
}

}  // namespace ostrel::runtime::detail
