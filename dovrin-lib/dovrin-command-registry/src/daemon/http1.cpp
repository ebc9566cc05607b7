// HTTP/1.x on Boost.Beast: the head is read first and judged before any byte
// of the body; the body is then read under the size limit. Everything runs on
// the connection's strand; the connection's one deadline bounds each wait.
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
constexpr std::size_t read_chunk = 64 * 1024;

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
// and drop what the client still sends, for a short while. Nothing read here
// is ever parsed.
asio::awaitable<void> close_gracefully(Connection& connection) {
    auto& socket = connection.socket();
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    connection.set_idle(true);
    connection.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> scratch;
    std::size_t drained = 0;
    while (drained < 4 * max_control_body) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (ec || connection.timed_out()) break;
        drained += n;
    }
    connection.close();
}

struct BodyRead {
    boost::system::error_code ec;
    bool metadata_too_long = false;
};

// Reads the rest of the request into the parser. What stays in the buffer
// unparsed between reads is a chunk-size line (with its extensions) or the
// trailer section, and both are bounded: the body itself goes straight into
// the parser's body, under its own limit.
asio::awaitable<BodyRead> read_body(Connection& connection, beast::flat_buffer& buffer,
                                    http::request_parser<http::string_body>& parser, const ConnectionLimits& limits) {
    parser.eager(true);
    for (;;) {
        if (buffer.size() > 0) {
            boost::system::error_code ec;
            const auto used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more) co_return BodyRead{ec};
        }
        if (parser.is_done()) co_return BodyRead{};
        if (buffer.size() > limits.max_chunk_metadata) co_return BodyRead{{}, true};
        auto [ec, n] = co_await connection.socket().async_read_some(buffer.prepare(read_chunk), tuple_awaitable);
        if (connection.timed_out()) co_return BodyRead{beast::error::timeout};
        if (ec) co_return BodyRead{ec};
        buffer.commit(n);
    }
}

// Request framing by Transfer-Encoding: chunked is the one coding this
// server decodes, and it must come last, or the body's end is unknown and
// its bytes could be taken for another request.
std::optional<HttpResponse> check_transfer_encoding(const http::request_parser<http::string_body>& parser) {
    const auto& req = parser.get();
    auto [first, last] = req.equal_range(http::field::transfer_encoding);
    if (first == last) return std::nullopt;
    std::vector<std::string_view> codings;
    for (auto it = first; it != last; ++it) {
        std::string_view value = it->value();
        while (!value.empty()) {
            const auto comma = value.find(',');
            std::string_view item = value.substr(0, comma);
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (!item.empty()) codings.push_back(item);
        }
    }
    const HttpResponse bad_request{400, "", "", ""};
    if (codings.empty() || !beast::iequals(codings.back(), "chunked")) return bad_request;
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
        if (beast::iequals(codings[i], "chunked")) return bad_request;  // chunked only once
    if (codings.size() > 1) return HttpResponse{501, "", "", ""};
    // The parser must have come to the same reading, or the body is not read
    // the way it was judged.
    if (!parser.chunked()) return bad_request;
    return std::nullopt;
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> connection, std::string preread,
                                  std::shared_ptr<const DaemonState> state, ConnectionLimits limits) {
    auto& socket = connection->socket();
    // The buffer holds at most one head plus one read: everything else of a
    // request is parsed as it comes.
    beast::flat_buffer buffer(limits.max_head_bytes + read_chunk + limits.max_chunk_metadata);
    buffer.commit(asio::buffer_copy(buffer.prepare(preread.size()), asio::buffer(preread)));

    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
        // The size limit applies only once the head has been judged: a
        // request of the wrong media type gets 415 whatever its length.
        parser.body_limit(boost::none);

        connection->set_idle(true);
        connection->expires_after(limits.idle);
        auto [ec, ignored_n] = co_await http::async_read_header(socket, buffer, parser, tuple_awaitable);
        connection->set_idle(false);
        if (connection->timed_out()) co_return;
        if (ec) {
            if (ec == http::error::header_limit || is_parse_error(ec)) {
                if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return;
                const unsigned status = ec == http::error::header_limit ? 431 : 400;
                auto res = to_beast(HttpResponse{status, "", "", ""}, 11, false);
                connection->expires_after(limits.io);
                co_await http::async_write(socket, res, tuple_awaitable);
                if (!connection->timed_out()) co_await close_gracefully(*connection);
            }
            co_return;
        }

        auto& req = parser.get();
        std::optional<std::string_view> content_type;
        if (auto it = req.find(http::field::content_type); it != req.end()) content_type = it->value();
        bool keep_alive = req.keep_alive();
        const bool has_transfer_encoding = req.find(http::field::transfer_encoding) != req.end();
        // An HTTP/1.0 peer cannot frame a chunked body for a persistent
        // connection: answer it, then close.
        if (has_transfer_encoding && req.version() < 11) keep_alive = false;

        HttpResponse response;
        bool body_left_unread = false;
        if (auto refused = check_transfer_encoding(parser)) {
            response = std::move(*refused);
            body_left_unread = true;
        } else if (auto early = check_request_head(req.method_string(), req.target(), content_type)) {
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
                    connection->expires_after(limits.io);
                    auto [wec, wn] = co_await http::async_write(socket, cont, tuple_awaitable);
                    if (wec || connection->timed_out()) co_return;
                }
                parser.body_limit(max_control_body);
                connection->expires_after(limits.io);
                auto body = co_await read_body(*connection, buffer, parser, limits);
                const auto& rec = body.ec;
                if (body.metadata_too_long) {
                    response = body_unreadable("chunk extensions or trailers too long");
                    body_left_unread = true;
                    read_ok = false;
                } else if (rec == http::error::body_limit) {
                    response = body_too_large();
                    body_left_unread = true;
                    read_ok = false;
                } else if (rec) {
                    if (rec == beast::error::timeout || rec == asio::error::eof ||
                        rec == http::error::end_of_stream || rec == http::error::partial_message ||
                        rec == asio::error::connection_reset || rec == asio::error::operation_aborted)
                        co_return;  // the client is gone or stalled: nobody to answer
                    response = body_unreadable(rec.message());
                    body_left_unread = true;
                    read_ok = false;
                }
            }
            if (read_ok) {
                // The handler's time is not the client's: no deadline while it runs.
                connection->expires_never();
                response = co_await respond_control(state, std::move(parser.get().body()));
            }
        }

        if (body_left_unread) keep_alive = false;
        auto res = to_beast(response, req.version(), keep_alive);
        connection->expires_after(limits.io);
        auto [wec, wn] = co_await http::async_write(socket, res, tuple_awaitable);
        if (wec || connection->timed_out()) co_return;
        if (!keep_alive) {
            co_await close_gracefully(*connection);
            co_return;
        }
    }
}

}  // namespace dovrin
