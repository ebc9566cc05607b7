#include "engine/api_http.h"

#include "engine/charset.h"
#include "engine/http_client.h"
#include "text/ascii.h"

#include <utility>

namespace dovrin {

std::string api_base_url(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    std::string out(base);
    if (!base.ends_with("/api/v1")) out += "/api/v1";
    return out;
}

std::expected<std::string, std::string> checked_method(std::string_view method) {
    bool valid = !method.empty();
    for (char c : method) valid = valid && text::is_token_char(c);
    if (!valid) return std::unexpected("非法 HTTP method: " + std::string(method));
    return std::string(method);
}

std::string api_url(std::string_view base, std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    return api_base_url(base) + "/" + std::string(path);
}

json::Value reply_value(const std::string& text) {
    if (auto value = json::parse(text)) return std::move(*value);
    return json::Value(json::Object{{"raw", json::Value(text)}});
}

boost::asio::awaitable<std::expected<json::Value, std::string>> forward_api_request(ApiCallContext context,
                                                                                    std::string method,
                                                                                    std::string path,
                                                                                    json::Value body) {
    const std::string_view base = context.base.empty() ? default_api_base : std::string_view(context.base);
    std::string url = api_url(base, path);
    auto wire_method = checked_method(method);
    if (!wire_method) co_return std::unexpected(std::move(wire_method.error()));

    HttpCall call;
    call.method = std::move(*wire_method);
    call.url = url;
    if (!context.token.empty()) call.authorization = "Bearer " + context.token;
    if (!body.is_null()) call.json_body = json::write_compact(body);

    auto reply = co_await send_http(std::move(call));
    if (!reply) co_return std::unexpected("HTTP 失败 [" + url + "]: " + reply.error());

    std::optional<std::string_view> content_type;
    if (reply->content_type) content_type = *reply->content_type;
    json::Value value = reply_value(decode_body_text(reply->body, content_type));
    if (reply->status >= 200 && reply->status <= 299) co_return value;
    co_return std::unexpected("HTTP " + std::to_string(reply->status) + " " + std::string(reason_phrase(reply->status)) +
                              ": " + json::write_compact(value));
}

}  // namespace dovrin
