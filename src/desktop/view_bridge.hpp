#pragma once
// The desktop layer's own half of the command bridge: what the App keeps for every page call and
// what each window's view keeps. Not for use outside src/desktop.

#include <memory>

#include "desktop/bridge.hpp"

namespace ostrel::desktop {

class Window;

namespace detail {

// The handlers of one App's page calls.
struct BridgeHandlers {
  CallHandler calls;  // the program's commands
  CallHandler shell;  // the shell's own operations (`ostrelNative.window`, listening)
};

// A window view's end of the bridge: its page interface script, its message handler and whether
// its page listens. Lives exactly as long as the window's view is in use; calls still open when
// it goes are dropped.
class ViewLink;

// Gives `window`'s view its page interface before its first page loads.
std::shared_ptr<ViewLink> attach_bridge(std::shared_ptr<BridgeHandlers> handlers,
                                        std::function<void(std::function<void()>)> post_to_main, Window& window);

}  // namespace detail
}  // namespace ostrel::desktop
