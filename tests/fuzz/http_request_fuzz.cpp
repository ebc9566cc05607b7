// The whole request handler, as a connection calls it, on any request: an
// answer with a known status, never a crash. Input: method, target and
// content type separated by NUL bytes, then the body; the control token is
// "t" so that well-formed requests reach the app handler.
#include "daemon/app_control.h"
#include "daemon/test_request.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace {

std::string_view take(std::string_view& rest) {
    const auto nul = rest.find('\0');
    const auto part = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto state = std::make_shared<const dovrin::DaemonState>(dovrin::DaemonState{
        "t", "pontal", dovrin::app_control_handler([](const std::string&, dovrin::json::Value) { return true; }),
        dovrin::new_daemon_auth()});
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    dovrin::test::HttpRequest request;
    request.method = take(rest);
    request.target = take(rest);
    const auto content_type = take(rest);
    if (!content_type.empty()) request.content_type = std::string(content_type);
    request.body = rest;

    boost::asio::io_context io;
    std::optional<dovrin::HttpResponse> answer;
    boost::asio::co_spawn(io, dovrin::test::handle_http_request(state, std::move(request)),
                          [&](std::exception_ptr error, dovrin::HttpResponse response) {
                              if (error) std::abort();
                              answer = std::move(response);
                          });
    io.run();
    if (!answer) std::abort();
    switch (answer->status) {
        case 200: case 400: case 401: case 404: case 405: case 413: case 415: case 422: break;
        default: std::abort();
    }
    return 0;
}
