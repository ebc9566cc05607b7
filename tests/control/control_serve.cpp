// Test harness: runs the control server as the desktop program does, with an
// emitter that prints every delivered event as one line of JSON on standard
// output. Never installed.
//
//   dovrin-control-serve [--token T --api-base URL [--org-id O]] [--timeouts-ms N]
//                        [--fail-random-sources N]
//
// --timeouts-ms shortens the connections' idle and I/O time-outs (60 s in the
// program) so that tests can see them pass. --fail-random-sources makes the
// first N of the system's random sources fail.

#include "daemon/app_control.h"
#include "daemon/credential.h"
#include "daemon/event_name.h"
#include "daemon/runtime.h"
#include "daemon/server.h"
#include "json/json.h"
#include "platform/random_faults.h"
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
                                "usage: dovrin-control-serve [--token T --api-base URL [--org-id O]] [--timeouts-ms N]"
                                " [--fail-random-sources N]\n");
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
        else if (arg == "--fail-random-sources") dovrin::platform::fail_random_sources(std::stoi(args[++i]));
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

    // The emitter only queues the event; one thread of its own ("event-sink")
    // turns the queue into JSON lines a few milliseconds later and writes them
    // in one call. The server's threads thus pay for a move and a lock, not
    // for formatting or a system call, and the sink's CPU can be told apart
    // from the server's (the benchmark counts it on its own line).
    struct Event {
        std::string name;
        dovrin::json::Value payload;
    };
    static std::mutex queue_mutex;
    static std::vector<Event> queue;
    dovrin::EmitFn emit = [](const std::string& event, dovrin::json::Value payload) {
        if (!dovrin::is_valid_event_name(event)) return false;
        std::lock_guard lock(queue_mutex);
        queue.push_back(Event{event, std::move(payload)});
        return true;
    };
    std::thread([] {
        dovrin::platform::set_current_thread_name("event-sink");
        std::vector<Event> taken;
        std::string out;
        for (;;) {
            {
                std::lock_guard lock(queue_mutex);
                taken.swap(queue);
            }
            for (auto& e : taken) {
                dovrin::json::Object line;
                line.emplace("event", dovrin::json::Value(std::move(e.name)));
                line.emplace("payload", std::move(e.payload));
                out += dovrin::json::write_compact(dovrin::json::Value(std::move(line)));
                out.push_back('\n');
            }
            taken.clear();
            if (!out.empty()) dovrin::platform::write_std(dovrin::platform::StdStream::out, out);
            out.clear();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }).detach();

    dovrin::Runtime::get().spawn(
        dovrin::launch_control_server(dovrin::app_control_handler(std::move(emit)), auth, limits));
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
