// dovrin-invoke COMMAND [PAYLOAD-JSON | --raw-file FILE]
//
// Runs one call through the program's native command table on the real
// session files, as the program would for a page, and prints one line:
//   resolve <answer as compact JSON>          exit 0
//   reject <rejection as a JSON string>       exit 1 (2 when the command is unknown)
// Test and benchmark tool; never installed.

#include "commands/invoke_handler.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/fs.h"
#include "platform/system.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: dovrin-invoke COMMAND [PAYLOAD-JSON | --raw-file FILE]\n", stderr);
    return 64;
}

void print_line(std::string_view kind, const std::string& body) {
    std::string line(kind);
    line += ' ';
    line += body;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc_in, char** argv_in) {
    using namespace dovrin;
    const std::vector<std::string> argv = platform::command_line(argc_in, argv_in);
    const std::size_t argc = argv.size();
    if (argc < 2 || argc > 4) return usage();
    CommandCall call{argv[1]};
    if (argc == 3) {
        auto payload = json::parse(argv[2]);
        if (!payload) {
            std::fprintf(stderr, "dovrin-invoke: payload is not JSON: %s\n", payload.error().text().c_str());
            return 64;
        }
        call.payload = std::move(*payload);
    } else if (argc == 4) {
        if (argv[2] != "--raw-file") return usage();
        const std::u8string_view name(reinterpret_cast<const char8_t*>(argv[3].data()), argv[3].size());
        auto bytes = platform::read_file(std::filesystem::path(name));
        if (!bytes) {
            std::fprintf(stderr, "dovrin-invoke: %s: %s\n", argv[3].c_str(), bytes.error().text().c_str());
            return 66;
        }
        call.payload = RawArgs(bytes->begin(), bytes->end());
    }

    CommandState state{new_daemon_auth()};
    auto answer = invoke_handler(call, state);
    std::string quoted;
    if (!answer) {
        json::append_string(quoted, command_not_found(call.name));
        print_line("reject", quoted);
        return 2;
    }
    if (!*answer) {
        json::append_string(quoted, answer->error());
        print_line("reject", quoted);
        return 1;
    }
    print_line("resolve", **answer);
    return 0;
}
