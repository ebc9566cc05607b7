#pragma once
// What the control server answers, apart from the wire: routing, the checks
// that come before handle_control, and the reply's form. Both HTTP versions
// call these, so they answer alike; tests call them without sockets.

#include "daemon/daemon_state.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin {

struct HttpResponse {
    unsigned status = 200;
    std::string content_type;  // empty: no Content-Type header
    std::string allow;         // empty: no Allow header
    std::string body;

    bool operator==(const HttpResponse&) const = default;
};

// Bodies up to this size are read; one byte more is refused.
inline constexpr std::size_t max_control_body = 2'097'152;

inline constexpr std::string_view text_plain_utf8 = "text/plain; charset=utf-8";

// Routing and the media-type check, made before any byte of the body is
// read: an answer, or none when the body is to be read and given to
// respond_control. The query string of `target` plays no part.
[[nodiscard]] std::optional<HttpResponse> check_request_head(std::string_view method, std::string_view target,
                                                             std::optional<std::string_view> content_type);

// A Content-Length that already exceeds the limit is refused before reading.
[[nodiscard]] HttpResponse body_too_large();
[[nodiscard]] HttpResponse body_unreadable(std::string_view transport_error);

// The body of a POST "/control" that passed check_request_head, read whole:
// parsed into a ControlReq and handled.
[[nodiscard]] boost::asio::awaitable<HttpResponse> respond_control(std::shared_ptr<const DaemonState> state,
                                                                   std::string body);

struct HttpRequest {
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
};

// One whole request through every step, as a connection would take it.
[[nodiscard]] boost::asio::awaitable<HttpResponse> handle_http_request(std::shared_ptr<const DaemonState> state,
                                                                       HttpRequest request);

}  // namespace dovrin
