#include "app/act.hpp"
#include "app/stand_ins.hpp"

namespace ostrel::app::detail {

Result<ImageServices> take_images_services(const Call&) { return ImageServices{}; }

namespace {

Result<std::optional<std::string>> not_built_yet() { return fail(std::string(NOT_BUILT)); }

}  // namespace

runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const Preview&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const OpenImage&) { co_return not_built_yet(); }
runtime::Task<Result<std::optional<std::string>>> run(ActCall&, const ShowFolder&) { co_return not_built_yet(); }

}  // namespace ostrel::app::detail
