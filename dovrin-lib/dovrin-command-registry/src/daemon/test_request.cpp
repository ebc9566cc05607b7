#include "daemon/test_request.h"

namespace dovrin::test {

boost::asio::awaitable<HttpResponse> handle_http_request(std::shared_ptr<const DaemonState> state,
                                                         HttpRequest request) {
    RequestHead head;
    head.method = request.method;
    head.target = request.target;
    if (request.content_type) head.content_type = *request.content_type;
    auto verdict = judge_head(head);
    if (verdict.answer) co_return std::move(*verdict.answer);
    if (request.body.size() > verdict.body_limit) co_return body_too_large();
    co_return co_await respond_control(std::move(state), std::move(request.body));
}

}  // namespace dovrin::test
