#pragma once
// Managed state that the commands fetch by type: the system clipboard behind its guard, the
// clipboard-preview drafts and the executor that task commands run on. The shell manages each
// once, before any page can call.

#include <memory>
#include <string_view>
#include <utility>

#include "invite/seams.hpp"
#include "runtime/task.hpp"

namespace ostrel::desktop {
class App;
}

namespace ostrel::app {

// The system clipboard: every use is serialised by the guard, which makes the handle on first use
// and keeps it for the life of the process.
struct Clipboard {
  explicit Clipboard(invite::ClipboardGuard::MakeHandle make) : guard(std::move(make)) {}
  invite::ClipboardGuard guard;
};

// The desktop's clipboard, written on `app`'s main thread.
std::shared_ptr<Clipboard> system_clipboard(desktop::App& app);

// The clipboard-preview drafts of every window, by window label. Empty until the compose sheet
// arrives, so no draft ever matches.
struct Drafts {};
// Forgets the draft of the window `label`; there are none yet.
inline void remove_draft(Drafts&, std::string_view) {}

// Where task commands run: the application's async runtime.
struct TaskExecutor {
  runtime::Executor executor;
};

}  // namespace ostrel::app
