// The host's window as the window fit sees it.
#pragma once

#include <memory>

#include "window.h"
#include "window_fit/window_fit.h"

namespace dovrin::shell {

[[nodiscard]] std::unique_ptr<FitWindow> fit_window(host::Window window);

}  // namespace dovrin::shell
