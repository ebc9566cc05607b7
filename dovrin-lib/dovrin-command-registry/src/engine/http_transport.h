#pragma once
// One HTTP request on the wire and its response, with no redirect followed:
// the part of the HTTP client that each system's HTTP library provides.
// What the request holds is decided by send_http; this layer only writes it.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace dovrin {

struct WireRequest {
    std::string method;  // sent as written
    std::string url;     // absolute, already in its final form, no fragment
    std::optional<std::string> authorization;  // whole header value
    std::optional<std::string> content_type;   // sent only with a body
    // None: no body and no Content-Length. An empty body is sent as
    // "Content-Length: 0". A HEAD request carries its body like any other.
    std::optional<std::string> body;
};

struct WireResponse {
    long status = 0;
    std::optional<std::string> content_type;
    std::vector<std::string> locations;  // each Location field's value, as received
    std::string body;                    // empty when reading it failed
};

enum class WireFailure {
    build,  // the request could not be set up
    send,   // no response head arrived
};

// Sends the request on a connection of its own, closed when it is done, and
// never sends it twice. Awaiting it never blocks a runtime worker.
[[nodiscard]] boost::asio::awaitable<std::expected<WireResponse, WireFailure>> send_once(WireRequest request);

}  // namespace dovrin
