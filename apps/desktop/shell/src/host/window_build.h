// Building the one kind of window: a top-level GTK window holding a web view
// of the app origin with the bridge, and the handlers that turn the window's
// and the view's signals into window events and page state.
#pragma once

#include <memory>

#include "app_core.h"

namespace dovrin::host::detail {

// Creates the configured window, realized (hidden unless the configuration
// shows it), its view loading the start page.
[[nodiscard]] std::shared_ptr<WindowState> create_window(const std::shared_ptr<AppCore>& core);

}  // namespace dovrin::host::detail
