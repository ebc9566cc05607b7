// HTTP/1.x on Boost.Beast: the head is read first and judged before any byte
// of the body; the body is then read under the size limit. Everything runs on
// the connection's worker; the connection's one deadline bounds each wait.
#include "daemon/http1.h"

#include "daemon/request.h"
#include "daemon/socket_io.h"
#include "http/status.h"
#include "text/ascii.h"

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
#include <vector>

namespace dovrin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::size_t read_chunk = 64 * 1024;
// What a busy keep-alive connection keeps for its next request: most
// control requests fit whole.
constexpr std::size_t keep_alive_room = 1024;

// A reply is small and its form fixed: formatting it into one string, sent
// with one call, costs far less than a serializer over header fields.
void append_decimal(std::string& out, std::uint64_t value) {
    char digits[24];
    auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, end);
}

// Reads what the socket has now into `buffer` through a scratch area of the
// thread, so that a read that finds nothing allocates nothing.
bool read_into(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, boost::system::error_code& ec) {
    thread_local std::array<char, 16 * 1024> scratch;
    const std::size_t n = read_available(socket, asio::buffer(scratch), ec);
    if (ec) return false;
    buffer.commit(asio::buffer_copy(buffer.prepare(n), asio::buffer(scratch.data(), n)));
    return true;
}

std::string_view unparsed(const beast::flat_buffer& buffer) {
    const auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// A line ended by a lone LF. The parser only ever ends lines at CRLF and
// would wait for one forever; such a line is refused as soon as it is seen,
// so the answer is the same however the bytes arrive. Only bytes the parser
// has not taken are looked at: part of a head, a chunk-size line or a
// trailer, never body bytes. `at_start`: the bytes begin a line, so an LF
// first is a lone one; otherwise the first byte is only the one before.
bool has_bare_lf(std::string_view bytes, bool at_start = true) {
    for (auto at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
        if (at == 0 ? at_start : bytes[at - 1] != '\r') return true;
    return false;
}

bool is_parse_error(const boost::system::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category();
}

// Every Connection line counts, as one list: "close" anywhere ends the
// connection after the reply; HTTP/1.0 stays open only when asked.
bool wants_keep_alive(const http::request<http::string_body>& req) {
    bool close = false, keep_alive = false;
    auto [first, last] = req.equal_range(http::field::connection);
    for (auto it = first; it != last; ++it) {
        text::for_each_list_element(it->value(), [&](std::string_view option) {
            if (beast::iequals(option, "close")) close = true;
            else if (beast::iequals(option, "keep-alive")) keep_alive = true;
        });
    }
    if (close) return false;
    return req.version() >= 11 || keep_alive;
}

// Sends a reply whole: at once when the socket takes it, else as the client
// reads. Meanwhile the connection waits on the client, and each part it
// takes starts that wait afresh, so a client that reads along is the last
// to be asked to give way.
asio::awaitable<boost::system::error_code> send_reply(Connection& connection, std::string_view bytes) {
    auto& socket = connection.socket();
    while (!bytes.empty()) {
        boost::system::error_code ec;
        const std::size_t n = socket.write_some(asio::buffer(bytes), ec);
        if (ec && ec != asio::error::would_block) co_return ec;
        bytes.remove_prefix(n);
        if (bytes.empty()) break;
        connection.set_activity(Activity::waiting);
        auto [wec] = co_await socket.async_wait(asio::socket_base::wait_write, tuple_awaitable);
        if (connection.timed_out()) co_return asio::error::timed_out;
        if (wec) co_return wec;
    }
    co_return boost::system::error_code{};
}

// Closing a socket that still has unread request bytes makes the kernel send
// a reset, which can destroy the reply in flight; so stop sending, then read
// and drop what the client still sends, for a short while. Nothing read here
// is ever parsed.
asio::awaitable<void> close_gracefully(Connection& connection) {
    auto& socket = connection.socket();
    boost::system::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    connection.set_activity(Activity::idle);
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

// Reads until the head is whole, then gives it to the parser at once. The
// parser would otherwise take some whole lines of a head early and judge
// them, depending on how the bytes came in: a head gets the same answer
// however it arrives. The head (request line, field lines and the empty line
// that ends them) has one limit on its bytes, judged before any of it is
// parsed; a lone LF is looked for only within that limit. Empty lines before
// the request line are skipped, and count toward the limit.
asio::awaitable<boost::system::error_code> read_head(Connection& connection, beast::flat_buffer& buffer,
                                                     http::request_parser<http::string_body>& parser,
                                                     const ConnectionLimits& limits) {
    std::size_t skipped = 0;  // empty lines taken off the front
    std::size_t scanned = 0;  // bytes known to hold no end of the head
    std::size_t checked = 0;  // bytes known to hold no lone LF
    for (;;) {
        auto bytes = unparsed(buffer);
        while (bytes.starts_with("\r\n") && skipped + 2 <= limits.max_head_bytes) {
            buffer.consume(2);
            skipped += 2;
            bytes = unparsed(buffer);
            scanned = checked = 0;
        }
        const std::size_t room = limits.max_head_bytes - skipped;
        const auto within = bytes.substr(0, room);
        const auto end = within.find("\r\n\r\n", scanned);
        const auto head = end == std::string_view::npos ? within : within.substr(0, end + 4);
        if (has_bare_lf(head.substr(checked > 0 ? checked - 1 : 0), checked == 0))
            co_return http::error::bad_line_ending;
        checked = head.size();
        if (end != std::string_view::npos) {
            boost::system::error_code ec;
            const auto taken = parser.put(asio::buffer(head.data(), head.size()), ec);
            buffer.consume(taken);
            if (parser.is_header_done()) co_return boost::system::error_code{};
            // A whole head the parser neither took nor refused is not one it can read.
            co_return ec && ec != http::error::need_more ? ec : http::error::bad_line_ending;
        }
        if (bytes.size() >= room) co_return http::error::header_limit;
        scanned = within.size() < 3 ? 0 : within.size() - 3;
        auto [rec, n] = co_await connection.socket().async_read_some(buffer.prepare(read_chunk), tuple_awaitable);
        if (connection.timed_out()) co_return beast::error::timeout;
        if (rec) co_return rec;
        buffer.commit(n);
    }
}

struct BodyRead {
    std::optional<HttpResponse> refused;  // answered, with the body left unread
    bool gone = false;                    // the client is gone or stalled: nobody to answer
};

// Reads the rest of the request into the parser. Body bytes go to it as
// they come, in bulk, under its own limit. Chunk-size lines and trailers are
// given to it a whole line at a time and only once the line has ended: the
// parser then sees the same bytes at each step however they arrived, and a
// line that a lone LF ended is refused before the parser judges it. What
// stays in the buffer between reads is that metadata, and it is bounded.
asio::awaitable<BodyRead> read_body(Connection& connection, beast::flat_buffer& buffer,
                                    http::request_parser<http::string_body>& parser, const ConnectionLimits& limits) {
    parser.eager(true);
    const bool chunked = parser.chunked();
    std::uint64_t data_left = 0;  // of the chunk whose data is coming
    auto on_chunk = [&data_left](std::uint64_t size, beast::string_view, boost::system::error_code&) {
        data_left = size;
    };
    if (chunked) parser.on_chunk_header(on_chunk);
    char before = '\n';       // the byte before the front of the buffer (the head ended with LF)
    std::size_t given = 0;    // metadata at the front of the buffer given to the parser and not taken
    std::size_t scanned = 0;  // bytes at the front of the buffer known to hold no line end after `given`
    auto take = [&](std::size_t used) {
        if (used == 0) return;
        before = unparsed(buffer)[used - 1];
        buffer.consume(used);
        given -= std::min(given, used);
        scanned = given;
    };
    for (;;) {
        boost::system::error_code ec;
        while (!ec && !parser.is_done() && buffer.size() > given) {
            if (!chunked || data_left > 0) {
                const auto bytes = unparsed(buffer);
                const std::size_t n = chunked ? static_cast<std::size_t>(std::min<std::uint64_t>(data_left, bytes.size()))
                                              : bytes.size();
                const std::size_t used = parser.put(asio::buffer(bytes.data(), n), ec);
                if (chunked) data_left -= used;
                take(used);
                if (ec == http::error::need_more) ec = {};
                if (used == 0) break;
                continue;
            }
            const auto bytes = unparsed(buffer);
            const auto lf = bytes.find('\n', std::max(scanned, given));
            if (lf == std::string_view::npos) {
                scanned = bytes.size();
                break;  // the line has not ended yet
            }
            if (lf + 1 > limits.max_chunk_metadata)
                co_return BodyRead{body_unreadable("chunk extensions or trailers too long")};
            if ((lf == 0 ? before : bytes[lf - 1]) != '\r') ec = http::error::bad_line_ending;
            if (ec) break;
            given = lf + 1;
            const std::size_t used = parser.put(asio::buffer(bytes.data(), given), ec);
            if (ec == http::error::need_more) ec = {};
            take(used);
        }
        if (ec == http::error::body_limit) co_return BodyRead{body_too_large()};
        if (ec) co_return BodyRead{body_unreadable(ec.message())};
        if (parser.is_done()) co_return BodyRead{};
        if (buffer.size() > limits.max_chunk_metadata)
            co_return BodyRead{body_unreadable("chunk extensions or trailers too long")};
        auto [rec, n] = co_await connection.socket().async_read_some(buffer.prepare(read_chunk), tuple_awaitable);
        if (connection.timed_out() || rec) co_return BodyRead{std::nullopt, true};
        buffer.commit(n);
    }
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
// What to answer is the request policy's; this only moves the bytes.
asio::awaitable<bool> serve_request(Connection& connection, beast::flat_buffer& buffer,
                                    const std::shared_ptr<const DaemonState>& state, const ConnectionLimits& limits) {
    auto& socket = connection.socket();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    // The size limit applies only once the head has been judged: a
    // request of the wrong media type gets 415 whatever its length.
    parser.body_limit(boost::none);
    std::string out;  // the reply's bytes

    if (const auto ec = co_await read_head(connection, buffer, parser, limits)) {
        if (connection.timed_out() || !(ec == http::error::header_limit || is_parse_error(ec))) co_return false;
        append_http1_response(out, HttpResponse{ec == http::error::header_limit ? 431u : 400u, "", "", ""}, 11,
                              false);
        connection.expires_after(limits.io);
        if (!co_await send_reply(connection, out)) co_await close_gracefully(connection);
        co_return false;
    }

    auto& req = parser.get();
    RequestHead head;
    head.method = req.method_string();
    head.target = req.target();
    if (auto it = req.find(http::field::content_type); it != req.end()) head.content_type = it->value();
    if (auto length = parser.content_length()) head.content_length = *length;
    std::vector<std::string_view> transfer_encoding;
    for (auto [it, last] = req.equal_range(http::field::transfer_encoding); it != last; ++it)
        transfer_encoding.push_back(it->value());
    head.transfer_encoding = transfer_encoding;
    head.read_as_chunked = parser.chunked();

    bool keep_alive = wants_keep_alive(req);
    // An HTTP/1.0 peer cannot frame a chunked body for a persistent
    // connection: answer it, then close.
    if (!transfer_encoding.empty() && req.version() < 11) keep_alive = false;

    HttpResponse response;
    // Host is sent once in HTTP/1.1 and at most once in 1.0; a request that
    // breaks this is refused, and the connection ends after the answer.
    const auto hosts = req.count(http::field::host);
    auto verdict = hosts > 1 || (hosts == 0 && req.version() >= 11)
                       ? HeadVerdict{HttpResponse{400, "", "", ""}, true}
                       : judge_head(head);
    if (verdict.answer) {
        response = std::move(*verdict.answer);
        if (verdict.framing_unknown || !parser.is_done()) keep_alive = false;
    } else {
        std::optional<HttpResponse> refused;
        if (!parser.is_done()) {
            // An HTTP/1.0 client knows no interim replies: its expectation
            // is ignored.
            if (req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, req.version()};
                connection.expires_after(limits.io);
                auto [wec, wn] = co_await http::async_write(socket, cont, tuple_awaitable);
                if (wec || connection.timed_out()) co_return false;
            }
            parser.body_limit(verdict.body_limit);
            connection.expires_after(limits.io);
            auto body = co_await read_body(connection, buffer, parser, limits);
            if (body.gone) co_return false;
            refused = std::move(body.refused);
        }
        if (refused) {
            response = std::move(*refused);
            keep_alive = false;
        } else {
            // The handler's time is not the client's: no deadline while it
            // runs, and the connection is busy.
            connection.expires_never();
            connection.set_activity(Activity::busy);
            response = co_await respond_control(state, std::move(parser.get().body()));
        }
    }

    append_http1_response(out, response, req.version(), keep_alive);
    connection.expires_after(limits.io);
    const auto wec = co_await send_reply(connection, out);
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
    unsigned without_wait = 0;
    std::uint64_t served = 0;

    for (;;) {
        if (buffer.size() == 0 && served > 1) {
            // A client that has sent more than one request on this
            // connection most likely sends the next soon: the connection
            // keeps a small buffer and leaves the read to the reactor, which
            // saves re-arming the socket's readiness wait once per request.
            // One that has not waits holding nothing (below).
            connection->set_activity(Activity::idle);
            connection->expires_after(limits.idle);
            if (buffer.capacity() > keep_alive_room) buffer.shrink_to_fit();
            auto [rec, n] = co_await socket.async_read_some(buffer.prepare(keep_alive_room), tuple_awaitable);
            // End of stream before a request, or a failed socket: nobody to answer.
            if (connection->timed_out() || rec) co_return;
            buffer.commit(n);
        } else if (buffer.size() == 0) {
            // Nothing of the next request yet: idle, holding no buffer.
            connection->set_activity(Activity::idle);
            connection->expires_after(limits.idle);
            boost::system::error_code rec;
            bool got = read_into(socket, buffer, rec);
            while (!got && rec == asio::error::would_block) {
                without_wait = 0;
                buffer.shrink_to_fit();
                auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, tuple_awaitable);
                if (connection->timed_out() || wec) co_return;
                got = read_into(socket, buffer, rec);
            }
            // End of stream before a request, or a failed socket: nobody to answer.
            if (!got) co_return;
        }
        // A request has begun: the rest of it is owed, from now on.
        connection->set_activity(Activity::waiting);
        connection->expires_after(limits.io);
        if (++without_wait > 64) {
            // A client that always has the next request ready must not keep
            // this thread from the other connections.
            without_wait = 0;
            co_await asio::post(socket.get_executor(), asio::use_awaitable);
            if (connection->timed_out()) co_return;
        }
        if (!co_await serve_request(*connection, buffer, state, limits)) co_return;
        ++served;
    }
}

}  // namespace dovrin
