/*
 * Keeps one dropped path list in a mutex-guarded slot and hands it out when a page names the same
 * paths in time. Storing sets a deadline, taking empties the slot and then judges what it held,
 * and the task version runs that same take as a closure on the main loop.
 */
#include "app/native_drop.hpp"

#include <algorithm>
#include <ranges>
#include <string>
#include <utility>

namespace ostrel::app {
namespace {

// The components that name something: "/a//b/./c/" and "/a/b/c" are one path.
std::vector<std::string> components(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing slash yields an empty last component. ".." is kept, so "/a/../b" does not match
    // "/b".
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool same_paths(const Paths& a, const Paths& b) {
  return a.size() == b.size() &&
         std::ranges::equal(a, b, [](const auto& x, const auto& y) { return components(x) == components(y); });
}

}  // namespace

void store_native_drop(NativeDrop& drop, const Paths& paths) {
  // all_of is true for an empty list, so emptiness is tested separately.
  const bool usable = !paths.empty() && std::ranges::all_of(paths, [](const auto& p) { return p.is_absolute(); });
  std::lock_guard lock(drop.mutex);
  if (usable) {
    drop.pending = PendingDrop{drop.clock->now() + DROP_LIFETIME, paths};
  } else {
    drop.pending.reset();
  }
}

std::optional<Paths> take_native_drop(NativeDrop& drop, const Paths& page_paths) {
  std::optional<PendingDrop> taken;
  {
    std::lock_guard lock(drop.mutex);
    // The slot is emptied before the checks, so a late or mismatching request uses up the drop
    // too.
    taken = std::exchange(drop.pending, std::nullopt);
  }
  // The deadline itself is too late: a drop stored at 10 s has deadline 130 s and is refused at
  // 130 s.
  if (!taken || drop.clock->now() >= taken->deadline || !same_paths(taken->paths, page_paths)) return std::nullopt;
  return std::move(taken->paths);
}

runtime::Task<std::optional<Paths>> take_native_drop_on_main(runtime::MainLoop& loop,
                                                             std::shared_ptr<NativeDrop> drop, Paths page_paths) {
  auto take = [drop = std::move(drop), page_paths = std::move(page_paths)] {
    return take_native_drop(*drop, page_paths);
  };
  auto answer = co_await runtime::post_to(loop, std::move(take));
  if (!answer) co_return std::nullopt;
  co_return std::move(*answer);
}

}  // namespace ostrel::app
