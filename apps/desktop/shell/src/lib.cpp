#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace dovrin::shell {

std::expected<void, std::string> setup_app(host::AppHandle& app, const PontalDaemonAuth& auth) {
  (void)app;
  (void)auth;
  return {};
}

void run() {
  const PontalDaemonAuth auth = new_daemon_auth();
  host::App app(host::compiled_config());
  app.manage(std::make_shared<PontalDaemonAuth>(auth));
  app.setup([auth](host::AppHandle& handle) { return setup_app(handle, auth); });
  const int code = app.run();
  // Nothing is torn down: the watcher and the control server's threads end
  // with the process, so no destructor may run under their feet.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace dovrin::shell
