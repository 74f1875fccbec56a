#include "app/act.hpp"
#include "app/stand_ins.hpp"

namespace ostrel::app::detail {

Result<PeopleServices> take_people_services(const Call&) { return PeopleServices{}; }

namespace {

Result<std::optional<std::string>> not_built_yet() { return fail(std::string(NOT_BUILT)); }

}  // namespace

runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Rename&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Paste&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Add&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Approve&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Remove&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Float&) { co_return not_built_yet(); }

}  // namespace ostrel::app::detail
