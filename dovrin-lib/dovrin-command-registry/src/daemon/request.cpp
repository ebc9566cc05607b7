#include "daemon/request.h"

#include "json/json.h"
#include "engine/media_type.h"

namespace dovrin {

namespace {

// The path of a request target: origin form ("/control?x") or absolute form
// ("http://host/control?x").
std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
            auto slash = target.find('/', scheme + 3);
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        }
    }
    if (auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
    return target;
}

HttpResponse text_response(unsigned status, std::string body) {
    return HttpResponse{status, std::string(text_plain_utf8), "", std::move(body)};
}

}  // namespace

std::optional<HttpResponse> check_request_head(std::string_view method, std::string_view target,
                                               std::optional<std::string_view> content_type) {
    if (target_path(target) != "/control") return HttpResponse{404, "", "", ""};
    if (method != "POST") return HttpResponse{405, "", "POST", ""};
    if (!is_json_content_type(content_type))
        return text_response(415, "Expected request with `Content-Type: application/json`");
    return std::nullopt;
}

HttpResponse body_too_large() {
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
}

HttpResponse body_unreadable(std::string_view transport_error) {
    return text_response(400, "Failed to buffer the request body: " + std::string(transport_error));
}

boost::asio::awaitable<HttpResponse> respond_control(std::shared_ptr<const DaemonState> state, std::string body) {
    auto request = read_control_req(body);
    if (!request) {
        const auto& error = request.error();
        if (error.cls == ControlReqError::Class::Syntax)
            co_return text_response(400, "Failed to parse the request body as JSON: " + error.text);
        co_return text_response(422, "Failed to deserialize the JSON body into the target type: " + error.text);
    }
    auto reply = co_await handle_control(std::move(state), std::move(*request));
    co_return HttpResponse{reply.status, "application/json", "", json::write_compact(reply.body)};
}

boost::asio::awaitable<HttpResponse> handle_http_request(std::shared_ptr<const DaemonState> state,
                                                         HttpRequest request) {
    std::optional<std::string_view> content_type;
    if (request.content_type) content_type = *request.content_type;
    if (auto early = check_request_head(request.method, request.target, content_type)) co_return *early;
    if (request.body.size() > max_control_body) co_return body_too_large();
    co_return co_await respond_control(std::move(state), std::move(request.body));
}

}  // namespace dovrin
