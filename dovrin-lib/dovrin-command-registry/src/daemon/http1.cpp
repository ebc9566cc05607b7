// HTTP/1.x on Boost.Beast: the head is read first and judged before any byte
// of the body; the body is then read under the size limit.
#include "daemon/connection.h"
#include "daemon/request.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>

namespace dovrin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> to_beast(const HttpResponse& r, unsigned version, bool keep_alive) {
    http::response<http::string_body> res;
    res.version(version);
    res.result(r.status);
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    if (!r.allow.empty()) res.set(http::field::allow, r.allow);
    res.body() = r.body;
    res.keep_alive(keep_alive);
    res.prepare_payload();
    return res;
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Closing a socket that still has unread request bytes makes the kernel send
// a reset, which can destroy the reply in flight; so stop sending, then read
// and drop what the client still sends, for a short while.
asio::awaitable<void> close_gracefully(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    while (drained < 4 * max_control_body) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (ec) break;
        drained += n;
    }
    stream.socket().close(ignored);
}

}  // namespace

asio::awaitable<void> serve_http1(asio::ip::tcp::socket socket, std::string preread,
                                  std::shared_ptr<const DaemonState> state, ConnectionLimits limits) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(preread.size()), asio::buffer(preread)));

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
        // The size limit applies only once the head has been judged: a
        // request of the wrong media type gets 415 whatever its length.
        parser.body_limit(boost::none);

        stream.expires_after(limits.idle);
        auto [ec, ignored_n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
        if (ec) {
            if (ec == http::error::header_limit || is_parse_error(ec)) {
                if (ec == http::error::end_of_stream || ec == http::error::partial_message) break;
                const unsigned status = ec == http::error::header_limit ? 431 : 400;
                auto res = to_beast(HttpResponse{status, "", "", ""}, 11, false);
                stream.expires_after(limits.io);
                co_await http::async_write(stream, res, tuple_awaitable);
                co_await close_gracefully(stream);
            }
            co_return;
        }

        auto& req = parser.get();
        std::optional<std::string_view> content_type;
        if (auto it = req.find(http::field::content_type); it != req.end()) content_type = it->value();
        bool keep_alive = req.keep_alive();

        HttpResponse response;
        bool body_left_unread = false;
        if (auto early = check_request_head(req.method_string(), req.target(), content_type)) {
            response = std::move(*early);
            body_left_unread = !parser.is_done();
        } else if (parser.content_length() && *parser.content_length() > max_control_body) {
            response = body_too_large();
            body_left_unread = true;
        } else {
            bool read_ok = true;
            if (!parser.is_done()) {
                if (beast::iequals(req[http::field::expect], "100-continue")) {
                    http::response<http::empty_body> cont{http::status::continue_, req.version()};
                    stream.expires_after(limits.io);
                    auto [wec, wn] = co_await http::async_write(stream, cont, tuple_awaitable);
                    if (wec) co_return;
                }
                parser.body_limit(max_control_body);
                stream.expires_after(limits.io);
                auto [rec, rn] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
                if (rec == http::error::body_limit) {
                    response = body_too_large();
                    body_left_unread = true;
                    read_ok = false;
                } else if (rec) {
                    if (rec == beast::error::timeout || rec == asio::error::eof ||
                        rec == http::error::end_of_stream || rec == http::error::partial_message ||
                        rec == asio::error::connection_reset)
                        co_return;  // the client is gone or stalled: nobody to answer
                    response = body_unreadable(rec.message());
                    body_left_unread = true;
                    read_ok = false;
                }
            }
            if (read_ok) response = co_await respond_control(state, std::move(parser.get().body()));
        }

        if (body_left_unread) keep_alive = false;
        auto res = to_beast(response, req.version(), keep_alive);
        stream.expires_after(limits.io);
        auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
        if (wec) co_return;
        if (!keep_alive) {
            co_await close_gracefully(stream);
            co_return;
        }
    }
}

}  // namespace dovrin
