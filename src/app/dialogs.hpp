#pragma once
// The file and folder choosers of the act runner, as a seam: the application's shows the
// desktop's chooser on the main thread, tests answer with what a user would have chosen.

#include <memory>

#include "base/error.hpp"
#include "desktop/file_chooser.hpp"
#include "runtime/task.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::app {

// Managed state. Any thread; several choosers may be open at once.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the chooser and waits, without blocking a thread, until the user closes it: the chosen
  // paths, or nothing when cancelled. Fails when the application ends before it answers.
  virtual runtime::Task<Result<desktop::Chosen>> choose(desktop::ChooserRequest request) = 0;
};

// The desktop's choosers, shown on `app`'s main thread. `app` must outlive it.
std::shared_ptr<Dialogs> system_dialogs(desktop::App& app);

}  // namespace ostrel::app
