// The bridge on a window's view: the script injected at document start into
// pages of the app origin, and the handler of the calls that pages make
// through it.
#pragma once

#include <webkit2/webkit2.h>

#include "app_core.h"

namespace dovrin::host::detail {

// A content manager for the window's view, holding the bridge; calls through
// it are answered for `state`'s page. The caller owns the reference.
[[nodiscard]] WebKitUserContentManager* new_bridge_content(const AppCore& core, WindowState* state);

}  // namespace dovrin::host::detail
