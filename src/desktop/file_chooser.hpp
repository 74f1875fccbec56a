#pragma once
// The desktop's file and folder choosers, shown without blocking: the main loop keeps running
// while one is open, and the answer comes back through a callback once the user closes it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::desktop {

class App;

enum class ChooserKind {
  Files,   // one or more files
  Folder,  // one folder
};

struct ChooserRequest {
  std::string title;
  std::string parent;  // the label of the window the chooser is modal to
  ChooserKind kind = ChooserKind::Files;
  std::optional<std::filesystem::path> start_folder;  // the chooser's own choice when absent
};

// The chosen paths, in the chooser's order; nothing when the user cancelled.
using Chosen = std::optional<std::vector<std::filesystem::path>>;

// Shows the chooser, modal to the window `request.parent` (to none when there is no such
// window), offering local files only, and returns at once. `answer` runs once on the main thread
// when the user closes the chooser. Main thread; `app` must outlive the chooser.
void show_file_chooser(App& app, const ChooserRequest& request, std::function<void(Chosen)> answer);

}  // namespace ostrel::desktop
