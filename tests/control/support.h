#pragma once
// Test support for the control server suites: a temporary home, the harness
// as a child process, real clients (curl, nghttp) and raw sockets.

#include "support/temp_dir.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace dovrin::test {

namespace fs = std::filesystem;

// The harness process with HOME in a fresh folder. Its standard output and
// error go to files that the test reads.
class Harness {
public:
    // `max_descriptors`: the child's soft and hard RLIMIT_NOFILE, when given.
    explicit Harness(std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                     std::optional<fs::path> home = std::nullopt, std::optional<unsigned> max_descriptors = std::nullopt);
    ~Harness();

    // Waits for the first line on standard output or standard error.
    bool wait_started(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string out() const { return read_text(dir_.path / "out"); }
    std::string err() const { return read_text(dir_.path / "err"); }
    // Waits until standard output has at least `n` lines.
    std::vector<std::string> wait_out_lines(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5));
    bool running() const;
    int pid() const { return pid_; }

    fs::path home() const { return home_; }
    fs::path runtime_dir() const { return home_ / ".dovrin" / "runtime"; }
    int port() const;
    std::string token() const;

private:
    TempDir dir_;
    fs::path home_;
    int pid_ = -1;
};

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& r, std::ostream* os);

struct Request {
    std::string method = "POST";
    std::string target = "/control";
    std::optional<std::string> content_type = "application/json";
    std::optional<std::string> body;  // none: no body at all
};

// One request with the curl command (HTTP/1.1).
Reply curl_request(int port, const Request& r);
// One request with the nghttp command (HTTP/2, prior knowledge).
Reply nghttp_request(int port, const Request& r);

// Sends bytes on a fresh connection and collects what comes back until the
// server closes or `wait` passes.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds wait = std::chrono::seconds(3),
                         bool half_close = false);

// The same with the bytes sent in parts, each a separate segment a moment
// after the one before.
std::string raw_exchange_parts(int port, const std::vector<std::string>& parts,
                               std::chrono::milliseconds wait = std::chrono::seconds(3));

// A connected loopback socket (blocking); -1 when the connection fails.
int connect_to(int port);
// Sends all of `bytes`; false when the peer has gone.
bool send_all(int fd, const std::string& bytes);

// Runs a shell command and gives its standard output.
std::string run(const std::string& command);

std::string shell_quote(const std::string& s);

}  // namespace dovrin::test
