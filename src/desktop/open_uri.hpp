#pragma once
// Opening a URI ("mailto:...", "file://...") with the desktop's default handler for its scheme,
// through GIO: the URI is handed over as one argument, never through a shell. Main thread only.

#include <string_view>

#include "base/error.hpp"

namespace ostrel::desktop {

// Fails with GIO's own description when no handler is registered or it could not be started.
Status open_uri(std::string_view uri);

}  // namespace ostrel::desktop
