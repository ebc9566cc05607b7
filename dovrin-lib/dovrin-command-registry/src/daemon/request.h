#pragma once
// What the control server answers, apart from the wire: routing, the checks
// that come before handle_control, and the reply's form. Both HTTP versions
// call these, so they answer alike.

#include "daemon/daemon_state.h"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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

// What a request's head says, as either protocol reads it. Views into the
// protocol's own storage, valid while the policy looks at them.
struct RequestHead {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> content_type;
    std::optional<std::uint64_t> content_length;
    // HTTP/1.1 only: the Transfer-Encoding lines as sent, and whether the
    // parser is going to read the body as chunked.
    std::span<const std::string_view> transfer_encoding;
    bool read_as_chunked = false;
};

// The policy's verdict on a head: an answer given before any byte of the
// body is read, or leave to read the body under `body_limit`.
struct HeadVerdict {
    std::optional<HttpResponse> answer;
    // The body's framing cannot be trusted: after the answer the connection
    // ends, since no byte that follows can be taken for the next request.
    bool framing_unknown = false;
    std::size_t body_limit = max_control_body;
};

// Framing, routing, the media type and a declared length, in that order.
// The query string of `target` plays no part.
[[nodiscard]] HeadVerdict judge_head(const RequestHead& head);

// Routing and the media-type check alone: an answer, or none when the body
// is to be read and given to respond_control.
[[nodiscard]] std::optional<HttpResponse> check_request_head(std::string_view method, std::string_view target,
                                                             std::optional<std::string_view> content_type);

// A body over the limit, and one that could not be read.
[[nodiscard]] HttpResponse body_too_large();
[[nodiscard]] HttpResponse body_unreadable(std::string_view transport_error);

// The body of a POST "/control" that the head's verdict let through, read
// whole: parsed into a ControlReq and handled.
[[nodiscard]] boost::asio::awaitable<HttpResponse> respond_control(std::shared_ptr<const DaemonState> state,
                                                                   std::string body);

}  // namespace dovrin
