// HTTP/1.x on Boost.Beast: the head is read first and judged before any byte
// of the body; the body is then read under the size limit. Everything runs on
// the connection's strand; the connection's one deadline bounds each wait.
#include "daemon/connection.h"
#include "daemon/request.h"
#include "http/status.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>
#include <string_view>
#include <charconv>
#include <iterator>

namespace dovrin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = 64 * 1024;

// A reply is small and its form fixed: formatting it into one string, sent
// with one call, costs far less than a serializer over header fields.
void append_decimal(std::string& out, std::uint64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, end);
}

// Reads what the socket has now into `buffer` through a scratch area of the
// thread, so that a read that finds nothing allocates nothing. False with
// would_block when nothing is there yet, false with the error (eof at the end
// of the stream) otherwise.
bool read_now(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, boost::system::error_code& ec) {
    thread_local std::array<char, 16 * 1024> scratch;
    const std::size_t n = socket.read_some(asio::buffer(scratch), ec);
    if (ec) return false;
    if (n == 0) {
        ec = asio::error::eof;
        return false;
    }
    buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(scratch.data(), n)));
    return true;
}

// Sends `bytes` whole: at once when the socket takes them, else waiting.
asio::awaitable<boost::system::error_code> send(asio::ip::tcp::socket& socket, std::string_view bytes) {
    boost::system::error_code ec;
    const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
    if (ec == asio::error::would_block) ec = {};
    if (ec || n == bytes.size()) co_return ec;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(bytes.substr(n)), tuple_awaitable);
    co_return wec;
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

void append_http1_response(std::string& out, const HttpResponse& r, unsigned version, bool keep_alive) {
    out.append("HTTP/");
    out.push_back(static_cast<char>('0' + version / 10 % 10));
    out.push_back('.');
    out.push_back(static_cast<char>('0' + version % 10));
    out.push_back(' ');
    append_decimal(out, r.status);
    out.push_back(' ');
    const auto reason = reason_phrase(r.status);
    out.append(reason.data(), reason.size());
    out.append("\r\n");
    if (!r.content_type.empty()) {
        out.append("Content-Type: ");
        out.append(r.content_type);
        out.append("\r\n");
    }
    if (!r.allow.empty()) {
        out.append("Allow: ");
        out.append(r.allow);
        out.append("\r\n");
    }
    // HTTP/1.0 closes unless told otherwise, HTTP/1.1 stays open unless told.
    if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
    if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
    out.append("Content-Length: ");
    append_decimal(out, r.body.size());
    out.append("\r\n\r\n");
    out.append(r.body);
}

// One request on a persistent connection, from its head (at least partly in
// `buffer`) to its reply; false when the connection is to end. Its own
// coroutine, so that everything a request needs is let go between requests.
asio::awaitable<bool> serve_request(Connection& connection, beast::flat_buffer& buffer,
                                    const std::shared_ptr<const DaemonState>& state, const ConnectionLimits& limits) {
    auto& socket = connection.socket();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    // The size limit applies only once the head has been judged: a
    // request of the wrong media type gets 415 whatever its length.
    parser.body_limit(boost::none);
    std::string out;  // the reply's bytes

    // The head is usually whole in the buffer by now: parse it here, and
    // read on only when it is not.
    boost::system::error_code ec;
    const auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) ec = {};
    if (!ec && !parser.is_header_done()) {
        auto [rec, ignored_n] = co_await http::async_read_header(socket, buffer, parser, tuple_awaitable);
        ec = rec;
    }
    connection.set_idle(false);
    if (connection.timed_out()) co_return false;
    if (ec) {
        if (ec == http::error::header_limit || is_parse_error(ec)) {
            if (ec == http::error::end_of_stream || ec == http::error::partial_message) co_return false;
            const unsigned status = ec == http::error::header_limit ? 431 : 400;
            out.clear();
            append_http1_response(out, HttpResponse{status, "", "", ""}, 11, false);
            connection.expires_after(limits.io);
            co_await send(socket, out);
            if (!connection.timed_out()) co_await close_gracefully(connection);
        }
        co_return false;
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
                connection.expires_after(limits.io);
                auto [wec, wn] = co_await http::async_write(socket, cont, tuple_awaitable);
                if (wec || connection.timed_out()) co_return false;
            }
            parser.body_limit(max_control_body);
            connection.expires_after(limits.io);
            auto body = co_await read_body(connection, buffer, parser, limits);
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
                    co_return false;  // the client is gone or stalled: nobody to answer
                response = body_unreadable(rec.message());
                body_left_unread = true;
                read_ok = false;
            }
        }
        if (read_ok) {
            // The handler's time is not the client's: no deadline while it runs.
            connection.expires_never();
            response = co_await respond_control(state, std::move(parser.get().body()));
        }
    }

    if (body_left_unread) keep_alive = false;
    out.clear();
    append_http1_response(out, response, req.version(), keep_alive);
    connection.expires_after(limits.io);
    const auto wec = co_await send(socket, out);
    // A large reply's buffer is not kept for the next request.
    if (out.capacity() > 4096) std::string().swap(out);
    if (wec || connection.timed_out()) co_return false;
    if (!keep_alive) {
        co_await close_gracefully(connection);
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> serve_http1(const std::shared_ptr<Connection>& connection, std::string& preread,
                                  const std::shared_ptr<const DaemonState>& state, const ConnectionLimits& limits) {
    auto& socket = connection->socket();
    // The buffer holds at most one head plus one read: everything else of a
    // request is parsed as it comes.
    beast::flat_buffer buffer(limits.max_head_bytes + read_chunk + limits.max_chunk_metadata);
    buffer.commit(asio::buffer_copy(buffer.prepare(preread.size()), asio::buffer(preread)));
    std::string().swap(preread);
    // Reads and writes are first tried at once; only one that would block
    // waits for the socket.
    {
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
    }
    unsigned without_yield = 0;

    for (;;) {
        connection->set_idle(true);
        connection->expires_after(limits.idle);
        if (buffer.size() == 0) {
            // Nothing of the next request yet: hold no buffer while waiting.
            boost::system::error_code rec;
            bool got = read_now(socket, buffer, rec);
            while (!got && rec == asio::error::would_block) {
                without_yield = 0;
                buffer.shrink_to_fit();
                auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, tuple_awaitable);
                if (connection->timed_out() || wec) co_return;
                got = read_now(socket, buffer, rec);
            }
            // End of stream before a request, or a failed socket: nobody to answer.
            if (!got) co_return;
            if (++without_yield >= 64) {
                // A client that always has the next request ready must not
                // keep this thread from the other connections.
                without_yield = 0;
                co_await asio::post(socket.get_executor(), asio::use_awaitable);
                if (connection->timed_out()) co_return;
            }
        }
        if (!co_await serve_request(*connection, buffer, state, limits)) co_return;
    }
}

}  // namespace dovrin
