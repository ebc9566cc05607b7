#pragma once
// A scripted back-end API on 127.0.0.1 for the forwarding tests.
//   /api/v1/echo...        200 with {"method","target","headers","body"} of the request
//   /api/v1/redirect/N     302 to /api/v1/redirect/N-1; N = 0 answers 200 {"done":true}
//   /api/v1/hang           never answers (until the stub is stopped)
//   /api/v1/slow/MS        200 {"slow":true} after MS milliseconds
//   /api/v1/reset...       reads the request, then resets the connection without answering
//   /api/v1/to/S?loc=L     status S with Location L (taken verbatim)
//   anything else          the canned reply registered for the target, else 404 "no route"
// A HEAD request gets the head alone. Every request that arrives is recorded. Connections close after one answer
// unless keep-alive is switched on.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace control_test {

struct Canned {
    int status = 200;
    std::string content_type;  // empty: none
    std::string body;
    std::optional<std::string> location = std::nullopt;  // sent byte for byte
    bool once = false;                    // answered once, then the route is gone
};

struct Arrival {
    std::string method, target, body;
    std::optional<std::string> content_type, content_length, authorization;
    int client_port = 0;  // the client's end of the connection it came on
};

class StubBackend {
public:
    StubBackend();
    ~StubBackend();

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& target, Canned reply);
    int hanging() const { return hanging_.load(); }
    // Connections accepted and not yet closed.
    int open_connections() const { return active_.load(); }
    // Answers keep the connection open for the client's next request.
    void set_keep_alive(bool on) { keep_alive_ = on; }
    std::vector<Arrival> arrivals();

private:
    void serve(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hanging_{0};
    std::atomic<int> active_{0};
    std::atomic<bool> keep_alive_{false};
    std::vector<Arrival> arrivals_;
    std::mutex mutex_;
    std::map<std::string, Canned> canned_;
    std::thread acceptor_;
};

}  // namespace control_test
