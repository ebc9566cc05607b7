#pragma once
// The back-end API of the forwarding tests: the scripted back-end with these
// routes.
//   /api/v1/echo...        200 with {"method","target","headers","body"} of the request
//   /api/v1/redirect/N     302 to /api/v1/redirect/N-1; N = 0 answers 200 {"done":true}
//   /api/v1/hang           never answers (until the stub is stopped)
//   /api/v1/slow/MS        200 {"slow":true} after MS milliseconds
//   /api/v1/reset...       reads the request, then resets the connection without answering
//   /api/v1/to/S?loc=L     status S with Location L (taken verbatim)
//   anything else          the canned reply registered for the target, else 404 "no route"
// A HEAD request gets the head alone. Every request that arrives is recorded. Connections close after one answer
// unless keep-alive is switched on.

#include "support/backend.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::test {

struct Canned {
    int status = 200;
    std::string content_type;  // empty: none
    std::string body;
    std::optional<std::string> location = std::nullopt;  // sent byte for byte
    bool once = false;                    // answered once, then the route is gone
};

class StubBackend {
public:
    StubBackend() : backend_([this](const Arrival& a) { return answer(a); }) {}

    int port() const { return backend_.port(); }
    std::string base() const { return backend_.base(); }
    void set(const std::string& target, Canned reply);
    int hanging() { return backend_.waiting(); }
    // Connections accepted and not yet closed.
    int open_connections() { return backend_.open_connections(); }
    // Answers keep the connection open for the client's next request.
    void set_keep_alive(bool on) { backend_.set_keep_alive(on); }
    std::vector<Arrival> arrivals() { return backend_.arrivals(); }

private:
    Answer answer(const Arrival& a);

    std::mutex mutex_;
    std::map<std::string, Canned> canned_;
    // Last, so that it stops before the routes' state goes.
    Backend backend_;
};

}  // namespace dovrin::test
