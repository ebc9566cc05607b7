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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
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
