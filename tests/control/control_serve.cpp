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
#include "platform/system.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

int usage() {
    dovrin::platform::write_std(dovrin::platform::StdStream::err,
                                "usage: dovrin-control-serve [--token T --api-base URL [--org-id O]] [--timeouts-ms N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = dovrin::platform::command_line(argc, argv);
    const std::size_t count = args.size();
    std::optional<std::string> token, api_base, org_id;
    dovrin::ConnectionLimits limits;
    for (std::size_t i = 1; i < count; ++i) {
        const std::string& arg = args[i];
        if (i + 1 >= count) return usage();
        if (arg == "--token") token = args[++i];
        else if (arg == "--api-base") api_base = args[++i];
        else if (arg == "--org-id") org_id = args[++i];
        else if (arg == "--timeouts-ms") {
            const auto ms = std::chrono::milliseconds(std::stoll(args[++i]));
            limits.idle = ms;
            limits.io = ms;
        }
        else return usage();
    }
    if (token.has_value() != api_base.has_value()) return usage();

    dovrin::PontalDaemonAuth auth = dovrin::new_daemon_auth();
    if (token) {
        if (auto stored = dovrin::set_daemon_user_token(auth, *token, *api_base, org_id); !stored) {
            dovrin::platform::write_std(dovrin::platform::StdStream::err, stored.error() + "\n");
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
            if (!out.empty()) dovrin::platform::write_std(dovrin::platform::StdStream::out, out);
            out.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }).detach();

    dovrin::Runtime::get().spawn(
        dovrin::launch_control_server(dovrin::app_control_handler(std::move(emit)), auth, limits));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
