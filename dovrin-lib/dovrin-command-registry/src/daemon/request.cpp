#include "daemon/request.h"

#include "daemon/handle_control.h"

#include "json/json.h"
#include "engine/media_type.h"
#include "text/ascii.h"

#include <boost/beast/core/string.hpp>

namespace dovrin {

namespace beast = boost::beast;

namespace {

// The path of a request target: origin form ("/control?x") or absolute form
// ("http://host/control?x"). In the absolute form the authority ends at the
// first "/", "?" or "#": a target without a "/" there has an empty path,
// whatever its query or fragment holds.
std::string_view target_path(std::string_view target) {
    if (!target.starts_with('/')) {
        if (auto scheme = target.find("://"); scheme != std::string_view::npos) {
            const auto end = target.find_first_of("/?#", scheme + 3);
            if (end == std::string_view::npos || target[end] != '/') return {};
            target = target.substr(end);
        }
    }
    if (auto query = target.find('?'); query != std::string_view::npos) target = target.substr(0, query);
    return target;
}

// Request framing by Transfer-Encoding: chunked is the one coding this
// server decodes, and it must come last, or the body's end is unknown and
// its bytes could be taken for another request.
std::optional<HttpResponse> check_transfer_encoding(const RequestHead& head) {
    if (head.transfer_encoding.empty()) return std::nullopt;
    std::size_t codings = 0;
    bool chunked_last = false, chunked_before = false;
    for (std::string_view value : head.transfer_encoding) {
        text::for_each_list_element(value, [&](std::string_view coding) {
            chunked_before = chunked_before || chunked_last;  // chunked only once, and last
            chunked_last = beast::iequals(coding, "chunked");
            ++codings;
        });
    }
    const HttpResponse bad_request{400, "", "", ""};
    if (codings == 0 || !chunked_last || chunked_before) return bad_request;
    if (codings > 1) return HttpResponse{501, "", "", ""};
    // The parser must have come to the same reading, or the body is not read
    // the way it was judged.
    if (!head.read_as_chunked) return bad_request;
    return std::nullopt;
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

HeadVerdict judge_head(const RequestHead& head) {
    if (auto refused = check_transfer_encoding(head)) return HeadVerdict{std::move(refused), true};
    if (auto early = check_request_head(head.method, head.target, head.content_type)) return HeadVerdict{std::move(early)};
    if (head.content_length && *head.content_length > max_control_body) return HeadVerdict{body_too_large()};
    return HeadVerdict{};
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

}  // namespace dovrin
