#include "app/act.hpp"
#include "app/stand_ins.hpp"

namespace ostrel::app::detail {

Result<TransferServices> take_transfers_services(const Call&) { return TransferServices{}; }

namespace {

Result<std::optional<std::string>> not_built_yet() { return fail(std::string(NOT_BUILT)); }

}  // namespace

runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Dismiss&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Expiry&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Note&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Clear&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Answer&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Cancel&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Pick&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Drop&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const ChangeFolder&) { co_return not_built_yet(); }

}  // namespace ostrel::app::detail
