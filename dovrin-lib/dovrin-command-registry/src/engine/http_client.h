#pragma once
// One outgoing HTTP call: the first request and the redirects after it, as
// browsers make them (the URL Standard for every URL, Fetch's rules for
// methods, bodies and credentials across redirects). Each request goes out
// through http_transport.h.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

namespace dovrin {

struct HttpCall {
    std::string method;  // sent as written
    std::string url;
    std::optional<std::string> authorization;  // whole header value
    std::optional<std::string> json_body;      // sent with Content-Type: application/json
};

struct HttpReply {
    long status = 0;
    std::optional<std::string> content_type;
    std::string body;  // empty when reading it failed
};

// At most this many redirects are followed in a row.
inline constexpr long max_redirects = 10;

// Performs the call. The error is the client's description of the failure:
// "builder error", "error sending request" or "error following redirect",
// followed by " for url (URL)" when the URL is known.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpReply, std::string>> send_http(HttpCall call);

}  // namespace dovrin
