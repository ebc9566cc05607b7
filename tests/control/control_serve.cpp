// Test harness: runs the control server as the desktop program does, with an
// emitter that prints every delivered event as one line of JSON on standard
// output. Never installed.
//
//   dovrin-control-serve [--token T --api-base URL [--org-id O]] [--timeouts-ms N]
//
// --timeouts-ms shortens the connections' idle and I/O time-outs (60 s in the
// program) so that tests can see them pass.

#include "daemon/app_control.h"
#include "daemon/credential.h"
#include "daemon/event_name.h"
#include "daemon/runtime.h"
#include "daemon/server.h"
#include "json/json.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int usage() {
    std::fputs("usage: dovrin-control-serve [--token T --api-base URL [--org-id O]] [--timeouts-ms N]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> token, api_base, org_id;
    dovrin::ConnectionLimits limits;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) return usage();
        if (arg == "--token") token = argv[++i];
        else if (arg == "--api-base") api_base = argv[++i];
        else if (arg == "--org-id") org_id = argv[++i];
        else if (arg == "--timeouts-ms") {
            const auto ms = std::chrono::milliseconds(std::stoll(argv[++i]));
            limits.idle = ms;
            limits.io = ms;
        }
        else return usage();
    }
    if (token.has_value() != api_base.has_value()) return usage();

    dovrin::PontalDaemonAuth auth = dovrin::new_daemon_auth();
    if (token) {
        if (auto stored = dovrin::set_daemon_user_token(auth, *token, *api_base, org_id); !stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            return 1;
        }
    }

    // Events are gathered in memory and written out by one thread a few
    // milliseconds later, so a burst of events costs one write, not one
    // system call (and one trip through a shared lock) each.
    static std::mutex out_mutex;
    static std::string pending;
    dovrin::EmitFn emit = [](const std::string& event, dovrin::json::Value payload) {
        if (!dovrin::is_valid_event_name(event)) return false;
        dovrin::json::Object line;
        line.emplace("event", dovrin::json::Value(event));
        line.emplace("payload", std::move(payload));
        std::string text = dovrin::json::write_compact(dovrin::json::Value(std::move(line)));
        std::lock_guard lock(out_mutex);
        pending.append(text);
        pending.push_back('\n');
        return true;
    };
    std::thread([] {
        std::string out;
        for (;;) {
            {
                std::lock_guard lock(out_mutex);
                out.swap(pending);
            }
            std::size_t done = 0;
            while (done < out.size()) {
                const auto n = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            out.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }).detach();

    dovrin::Runtime::get().spawn(
        dovrin::launch_control_server(dovrin::app_control_handler(std::move(emit)), auth, limits));
    for (;;) ::pause();
}
