// The program: start-up (`run`) and the setup hook that starts its services
// once the event loop is ready.
#pragma once

#include <expected>
#include <string>

#include "app.h"
#include "daemon/credential.h"

namespace dovrin::shell {

// Builds the application, runs its event loop and ends the process with the
// loop's exit code (0 after the last window closed, 101 after a fatal error).
[[noreturn]] void run();

// Fits and shows the window "main", then starts the session watcher, the
// control server and the command-line tool install, in that order. An error
// (only from the window) fails the start-up.
[[nodiscard]] std::expected<void, std::string> setup_app(host::AppHandle& app, const PontalDaemonAuth& auth);

}  // namespace dovrin::shell
