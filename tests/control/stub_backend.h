#pragma once
// A scripted back-end API on 127.0.0.1 for the forwarding tests.
//   /api/v1/echo...        200 with {"method","target","headers","body"} of the request
//   /api/v1/redirect/N     302 to /api/v1/redirect/N-1; N = 0 answers 200 {"done":true}
//   /api/v1/hang           never answers (until the stub is stopped)
//   anything else          the canned reply registered for the path, else 404 "no route"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace control_test {

struct Canned {
    int status = 200;
    std::string content_type;  // empty: none
    std::string body;
};

class StubBackend {
public:
    StubBackend();
    ~StubBackend();

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& target, Canned reply);
    int hanging() const { return hanging_.load(); }

private:
    void serve(int fd);
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> hanging_{0};
    std::atomic<int> active_{0};
    std::mutex mutex_;
    std::map<std::string, Canned> canned_;
    std::thread acceptor_;
};

}  // namespace control_test
