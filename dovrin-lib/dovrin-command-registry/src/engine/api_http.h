#pragma once
// Forwarding a control request of kind "api" to the back-end API with the
// stored credential.

#include "http/status.h"
#include "json/json.h"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin {

struct ApiCallContext {
    std::string base;   // the credential's API base, not yet normalised
    std::string token;  // the bearer token
};

// Used when the credential names no API base.
inline constexpr std::string_view default_api_base = "http://localhost:4100";

// Drops every trailing "/" and appends "/api/v1" unless already there.
[[nodiscard]] std::string api_base_url(std::string_view base);

// The method as it goes on the wire, or the error "非法 HTTP method: {}".
[[nodiscard]] std::expected<std::string, std::string> checked_method(std::string_view method);

// The base (normalised), "/", and the path without its leading "/" characters.
[[nodiscard]] std::string api_url(std::string_view base, std::string_view path);

// The reply text as a JSON value: one value within the nesting limit, with
// white space around it, else {"raw": text}.
[[nodiscard]] json::Value reply_value(const std::string& text);

// Calls the back-end; any 2xx gives the reply's value, anything else an
// error text ("非法 HTTP method: …", "HTTP 失败 [url]: …", "HTTP 404 Not Found: …").
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, std::string>> forward_api_request(
    ApiCallContext context, std::string method, std::string path, json::Value body);

}  // namespace dovrin
