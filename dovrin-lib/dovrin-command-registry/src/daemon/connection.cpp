#include "daemon/connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <string_view>

namespace dovrin {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const DaemonState> state,
                                       ConnectionLimits limits) {
    // Read only as far as needed to tell the HTTP/2 preface from an HTTP/1
    // request line: the first differing byte settles it.
    beast::tcp_stream stream(std::move(socket));
    std::string preread;
    std::array<char, 4096> chunk;
    stream.expires_after(limits.idle);
    while (preread.size() < http2_preface.size() && http2_preface.starts_with(preread)) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        preread.append(chunk.data(), n);
    }
    stream.expires_never();
    auto raw = stream.release_socket();
    if (preread.starts_with(http2_preface))
        co_await serve_http2(std::move(raw), std::move(preread), std::move(state));
    else
        co_await serve_http1(std::move(raw), std::move(preread), std::move(state), limits);
}

}  // namespace dovrin
