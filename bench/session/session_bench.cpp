// Median latency of the three session commands through the command table,
// beside the floor measured in the same run: writing the same bytes to a
// temporary file and renaming it onto the target.

#include "commands/invoke_handler.h"
#include "json/reader.h"
#include "platform/fs.h"
#include "session/record.h"
#include "session/store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median_us(int rounds, const std::function<void()>& op) {
    std::vector<double> t;
    t.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        auto start = Clock::now();
        op();
        t.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(t.begin(), t.begin() + rounds / 2, t.end());
    return t[rounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dovrin;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    char tmpl[] = "/tmp/dovrin-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::filesystem::path dir = tmpl;
    setenv("DOVRIN_SESSION_RUNTIME_DIR", dir.c_str(), 1);

    CommandState state{new_daemon_auth()};
    auto call = [&](const char* name, const char* payload) {
        auto answer = invoke_handler(CommandCall{name, *json::parse(payload)}, state);
        if (!answer || !*answer) std::abort();
    };
    const char* write_args =
        R"({"accessToken":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJl","refreshToken":"r-0123456789abcdef",)"
        R"("idToken":null,"expiresAt":1893456000000,"orgId":"org-1","userKey":"u1:org-1",)"
        R"("scopes":["pontal:code:read","pontal:code:create","pontal:agent:act"],"updatedBy":"localhost"})";

    call("write_session_credential", write_args);
    auto text = platform::read_file(dir / "dovrin-session.json").value();

    auto floor_path = dir / "floor.json";
    auto floor_tmp = dir / "floor.tmp";
    double floor = median_us(rounds, [&] {
        if (auto file = platform::open_for_write(floor_tmp, platform::OpenMode::CreateOrTruncate,
                                                 platform::owner_only_file))
            (void)file->write_all(text);
        (void)platform::rename_file(floor_tmp, floor_path);
    });
    double read = median_us(rounds, [&] { call("read_session_credential", "{}"); });
    double write = median_us(rounds, [&] { call("write_session_credential", write_args); });
    double clear = median_us(rounds, [&] { call("clear_session_credential", "{}"); });

    std::printf("session commands, median of %d calls (session file %zu bytes)\n", rounds, text.size());
    std::printf("  %-26s %9.1f us\n", "floor (write + rename)", floor);
    std::printf("  %-26s %9.1f us  %5.2fx floor\n", "read_session_credential", read, read / floor);
    std::printf("  %-26s %9.1f us  %5.2fx floor\n", "write_session_credential", write, write / floor);
    std::printf("  %-26s %9.1f us  %5.2fx floor\n", "clear_session_credential", clear, clear / floor);
    std::filesystem::remove_all(dir);
}
