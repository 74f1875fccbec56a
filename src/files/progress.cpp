#include "files/progress.hpp"

namespace ostrel::files {

ProgressReporter::ProgressReporter(ProgressSink& sink, const runtime::Clock& clock)
    : sink_(sink), clock_(clock), last_(clock.now()) {}

void ProgressReporter::report(std::uint64_t bytes) {
  const auto now = clock_.now();
  // A clock read before `last_` counts as no time passed.
  if (now < last_ || now - last_ < PROGRESS_INTERVAL) return;
  last_ = now;
  sink_.store_progress(bytes);
}

}  // namespace ostrel::files
