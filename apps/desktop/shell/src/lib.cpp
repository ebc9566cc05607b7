#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cli_install/cli_install.h"
#include "commands/invoke_handler.h"
#include "daemon/app_control.h"
#include "daemon/event_name.h"
#include "daemon/runtime.h"
#include "daemon/server.h"
#include "fit_window.h"
#include "session_watch/session_watch.h"
#include "window_fit/window_fit.h"

#ifndef DOVRIN_SHELL_SOURCE_DIR
#error "DOVRIN_SHELL_SOURCE_DIR names the program's source folder at build time"
#endif

namespace dovrin::shell {

std::expected<void, std::string> setup_app(host::AppHandle& app, const PontalDaemonAuth& auth) {
    // 1. The window: fitted, then shown. Without it start-up goes on unseen.
    if (auto window = app.get_window("main")) {
        auto fit = fit_window(*window);
        if (auto fitted = install_window_fit(*fit); !fitted) return std::unexpected(fitted.error());
    }

    // 2. The session watcher, with its own handle on the app.
    spawn_session_watcher(2, 0,
                          [app](const std::string& event, json::Value payload) { (void)app.emit(event, payload); });

    // 3. The control server, started on the runtime; it reports its own outcome.
    DaemonHandler handler =
        app_control_handler([app](const std::string& event, json::Value payload) { return app.emit(event, payload); });
    Runtime::get().spawn(launch_control_server(std::move(handler), auth));

    // 4. The command-line tool; whatever happens is not reported.
    std::optional<std::filesystem::path> resource_dir;
    if (auto dir = app.resource_dir()) resource_dir = *dir;
    (void)install_cli(resource_dir, DOVRIN_SHELL_SOURCE_DIR);
    return {};
}

void run() {
    const PontalDaemonAuth auth = new_daemon_auth();
    host::App app(host::compiled_config());
    // The command table and the setup hook each hold a reference to the one
    // credential slot.
    app.invoke_handler([auth](const CommandCall& call, const host::AppHandle&) {
        return invoke_handler(call, CommandState{auth});
    });
    app.event_name_check(is_valid_event_name);
    app.setup([auth](host::AppHandle& handle) { return setup_app(handle, auth); });
    const int code = app.run();
    // Nothing is torn down: the watcher and the control server's threads end
    // with the process, so no destructor may run under their feet.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace dovrin::shell
