#pragma once
// One outgoing HTTP call on libcurl. Transfers run on a single driver thread
// (curl multi), so awaiting a call never blocks a runtime worker however long
// the peer takes. Each request goes out on a connection of its own, closed
// when it is done, and is never sent twice; redirects are followed as
// browsers follow them.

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

// The URL as the client parses and writes it back, or none when it does not
// parse as an absolute URL. Blanks and control characters inside are
// percent-encoded and tabs and line breaks dropped, as browsers do.
[[nodiscard]] std::optional<std::string> normalize_url(const std::string& url);

}  // namespace dovrin
