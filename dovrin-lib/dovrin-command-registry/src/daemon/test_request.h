#pragma once
// For tests and the fuzzer: one whole request, already off the wire, taken
// through every step a connection takes it through, without sockets.

#include "daemon/daemon_state.h"
#include "daemon/request.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace dovrin::test {

struct HttpRequest {
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
};

[[nodiscard]] boost::asio::awaitable<HttpResponse> handle_http_request(std::shared_ptr<const DaemonState> state,
                                                                       HttpRequest request);

}  // namespace dovrin::test
