#pragma once
// Managed state that the commands fetch by type: the system clipboard behind its guard, the
// clipboard-preview drafts and the executor that task commands run on. The shell manages each
// once, before any page can call.

#include <memory>
#include <string_view>
#include <utility>

#include "invite/seams.hpp"
#include "runtime/task.hpp"
#include "sharing/clipboard_read.hpp"
#include "sharing/drafts.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::app {

// The system clipboard: every use is serialised by the guard, which makes the handle on first use
// and keeps it for the life of the process. Pastes read it through `reader`, without the guard.
struct Clipboard {
  explicit Clipboard(invite::ClipboardGuard::MakeHandle make, std::shared_ptr<sharing::ClipboardSource> read = nullptr)
      : guard(std::move(make)), reader(std::move(read)) {}
  invite::ClipboardGuard guard;
  std::shared_ptr<sharing::ClipboardSource> reader;
};

// The desktop's clipboard, written and read on `app`'s main thread.
std::shared_ptr<Clipboard> system_clipboard(desktop::App& app);

// The clipboard-preview drafts of every window, by window label.
using sharing::Drafts;
using sharing::remove_draft;

// Where task commands run: the application's async runtime.
struct TaskExecutor {
  runtime::Executor executor;
};

}  // namespace ostrel::app
