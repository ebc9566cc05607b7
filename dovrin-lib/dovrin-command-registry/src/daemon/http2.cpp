// HTTP/2 with prior knowledge on nghttp2, fed from the same socket. One
// coroutine reads and feeds the session, another sends what the session
// queues; both, the connection's deadline and every reply that comes back
// from a handler run on the connection's worker, so the session is never
// touched from two threads.
//
// Bounds: a connection without open streams is closed (GOAWAY) after the idle
// time; a stream whose request body or reply makes no progress for the I/O
// time is reset, and so is a connection whose writes stall; request bodies
// are held under a connection-level receive window that only opens again as
// their requests are answered.
#include "daemon/http2.h"

#include "daemon/request.h"
#include "daemon/socket_io.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include <array>
#include <charconv>
#include <cstring>
#include <map>

namespace dovrin {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
    std::string method, path;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    std::size_t header_bytes = 0;
    std::string body;
    bool request_done = false;  // the client's half ended
    bool answered = false;      // a reply was submitted (or is being made)
    bool in_handler = false;    // the handler has the body and has not answered yet
    bool waiting = true;        // for the client: its request is not whole and not answered
    std::size_t held = 0;       // body bytes not yet given back to the connection window
    // Last body byte received or reply frame sent on this stream; frames
    // that carry nothing (WINDOW_UPDATE, PRIORITY, empty DATA) do not count.
    Clock::time_point progress;
    std::size_t sent = 0;
    std::string status_text, length_text;
    HttpResponse response;
};

struct SessionDeleter {
    void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(std::shared_ptr<Connection> connection, std::shared_ptr<const DaemonState> state,
                    ConnectionLimits limits)
        : connection_(std::move(connection)),
          socket_(connection_->socket()),
          state_(std::move(state)),
          limits_(limits),
          wake_(connection_->executor()) {}

    bool init() {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
        nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
        nghttp2_option* option = nullptr;
        if (nghttp2_option_new(&option) != 0) {
            nghttp2_session_callbacks_del(cbs);
            return false;
        }
        // Request bodies give their bytes back to the connection window only
        // when they are answered: that bounds what one connection holds.
        nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session* raw = nullptr;
        const int rv = nghttp2_session_server_new2(&raw, cbs, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        session_.reset(raw);
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
        if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, 1) != 0) return false;
        const auto window = static_cast<std::int32_t>(
            std::min<std::size_t>(limits_.h2_connection_window, NGHTTP2_MAX_WINDOW_SIZE));
        return nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, window) == 0;
    }

    asio::awaitable<void> run(std::string preread) {
        auto self = shared_from_this();
        connection_->on_expiry = [this] { sweep(); };
        // Streams that all wait on the client hold nothing of the server's:
        // such a connection gives way like an idle one.
        connection_->on_evict = [this] {
            if (on_client_ != streams_.size()) return false;
            go_away();
            return true;
        };
        idle_since_ = Clock::now();
        connection_->set_idle(true);
        connection_->expires_at(idle_since_ + limits_.idle);
        if (feed(preread)) asio::co_spawn(connection_->executor(), reader(self), asio::detached);
        co_await writer();
        connection_->on_expiry = nullptr;
        connection_->on_evict = nullptr;
    }

private:
    asio::awaitable<void> reader(std::shared_ptr<Http2Connection>) {
        // The session takes every byte it is given at once, so reads go
        // through a scratch area of the thread: a waiting connection holds
        // no read buffer.
        while (!closed_) {
            boost::system::error_code ec;
            const bool more = read_and_feed(ec);
            if (ec == asio::error::would_block) {
                auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_read, tuple_awaitable);
                if (!wec) continue;
                ec = wec;
            }
            if (ec) closed_ = true;
            signal();
            if (!more || ec) co_return;
            // Let the writer send what this read asked for before reading on.
            co_await asio::post(connection_->executor(), asio::use_awaitable);
        }
    }

    // One read of what the socket has now, given to the session; false once
    // reading should stop. `ec` is would_block when nothing was there.
    bool read_and_feed(boost::system::error_code& ec) {
        thread_local std::array<char, 16 * 1024> scratch;
        const std::size_t n = read_available(socket_, asio::buffer(scratch), ec);
        if (ec) return ec == asio::error::would_block;
        return feed(std::string_view(scratch.data(), n));
    }

    // Gives bytes to the session; false once reading should stop.
    bool feed(std::string_view bytes) {
        now_ = Clock::now();
        const auto rv = nghttp2_session_mem_recv(session_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                 bytes.size());
        if (rv < 0) {
            // Not HTTP/2 after all, or a fatal protocol error: say GOAWAY and stop reading.
            nghttp2_session_terminate_session(session_.get(), NGHTTP2_PROTOCOL_ERROR);
            stop_reading_ = true;
            return false;
        }
        return true;
    }

    asio::awaitable<void> writer() {
        std::string out;
        for (;;) {
            out.clear();
            now_ = Clock::now();
            while (out.size() < 64 * 1024) {
                const std::uint8_t* data = nullptr;
                const auto n = nghttp2_session_mem_send(session_.get(), &data);
                if (n < 0) {
                    closed_ = true;
                    break;
                }
                if (n == 0) break;
                out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            }
            if (!out.empty() && !closed_) {
                writing_since_ = Clock::now();
                writing_ = true;
                connection_->expires_at(std::min(connection_->deadline(), writing_since_ + limits_.io));
                // Sent at once when the socket takes it all, else waited for.
                boost::system::error_code ec;
                std::size_t n = socket_.write_some(asio::buffer(out), ec);
                if (ec == asio::error::would_block) {
                    ec = {};
                    n = 0;
                }
                if (!ec && n < out.size()) {
                    auto [wec, wn] = co_await asio::async_write(
                        socket_, asio::buffer(out.data() + n, out.size() - n), tuple_awaitable);
                    ec = wec;
                }
                writing_ = false;
                // A large batch's buffer is not kept while the connection waits.
                if (out.capacity() > 16 * 1024) std::string().swap(out);
                if (ec) closed_ = true;
                continue;
            }
            const bool wants = nghttp2_session_want_read(session_.get()) || nghttp2_session_want_write(session_.get());
            if (closed_ || !wants || (stop_reading_ && !nghttp2_session_want_write(session_.get()))) break;
            wake_.expires_at(asio::steady_timer::time_point::max());
            waiting_ = true;
            co_await wake_.async_wait(tuple_awaitable);
            waiting_ = false;
        }
        closed_ = true;
        boost::system::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        connection_->close();
    }

    // Wakes the writer when it waits; one that is running sends whatever
    // there is before it waits again.
    void signal() {
        if (!waiting_) return;
        waiting_ = false;
        wake_.cancel();
    }

    // Runs when the connection's deadline passes: ends what has stalled and
    // sets the deadline to the next point where something could stall.
    void sweep() {
        const auto now = Clock::now();
        if (writing_ && now - writing_since_ >= limits_.io) {
            // The peer reads nothing: no frame can reach it any more.
            closed_ = true;
            connection_->time_out();
            signal();
            return;
        }
        if (streams_.empty()) {
            if (now - idle_since_ >= limits_.idle) {
                go_away();
                return;
            }
            connection_->expires_at(idle_since_ + limits_.idle);
            return;
        }
        auto next = Clock::time_point::max();
        std::vector<std::int32_t> stalled;
        for (const auto& [id, s] : streams_) {
            if (s->in_handler) continue;  // the handler's time is not the client's
            // Nor is time the server holds the client back by its window.
            if (s->waiting && window_withheld()) {
                s->progress = now;
                next = std::min(next, now + limits_.io);
                continue;
            }
            if (now - s->progress >= limits_.io)
                stalled.push_back(id);
            else
                next = std::min(next, s->progress + limits_.io);
        }
        for (auto id : stalled) reset(id, NGHTTP2_CANCEL);
        if (writing_) next = std::min(next, writing_since_ + limits_.io);
        if (!stalled.empty()) {
            // Closing the streams may leave the connection idle; look again soon.
            next = std::min(next, now + limits_.idle);
            signal();
        }
        connection_->expires_at(next);
    }

    void go_away() {
        nghttp2_session_terminate_session(session_.get(), NGHTTP2_NO_ERROR);
        stop_reading_ = true;
        signal();
    }

    // Gives request body bytes back to the connection-level window; the
    // streams that waited for it start their clocks afresh.
    void release(std::size_t bytes) {
        if (bytes == 0 || closed_) return;
        const bool was_withheld = window_withheld();
        if (nghttp2_session_consume_connection(session_.get(), bytes) != 0) return;
        if (was_withheld && !window_withheld())
            for (auto& [id, s] : streams_)
                if (s->waiting) s->progress = now_;
    }

    // The client cannot send a full frame of body: the server holds its
    // connection window shut until requests already in are answered. The
    // window is the one the client was (or is about to be) told of: bytes
    // given back open it only once nghttp2 sends a WINDOW_UPDATE for them,
    // which it does in batches of half the window.
    bool window_withheld() const {
        return nghttp2_session_get_local_window_size(session_.get()) < 16 * 1024;
    }

    void reset(std::int32_t id, std::uint32_t code) {
        // Fails only when the stream is already gone: nothing left to end.
        (void)nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code);
    }

    static Http2Connection& self(void* user) { return *static_cast<Http2Connection*>(user); }

    Stream* find(std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
    }

    // The table sees the connection idle while every stream waits on the client.
    void update_idle() {
        const bool idle = on_client_ == streams_.size();
        if (idle != connection_->idle()) connection_->set_idle(idle);
    }

    void stop_waiting(Stream& s) {
        if (!s.waiting) return;
        s.waiting = false;
        --on_client_;
        update_idle();
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        auto& c = self(user);
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        const auto id = frame->hd.stream_id;
        auto [it, added] = c.streams_.emplace(id, std::make_unique<Stream>());
        if (!added) return 0;
        Stream& s = *it->second;
        if (nghttp2_session_set_stream_user_data(session, id, &s) != 0) {
            c.streams_.erase(it);
            return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
        s.progress = c.now_;
        ++c.on_client_;
        c.connection_->expires_at(std::min(c.connection_->deadline(), c.now_ + c.limits_.io));
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        Stream* s = self(user).find(frame->hd.stream_id);
        if (!s || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        s->header_bytes += namelen + valuelen + 32;
        if (s->header_bytes > self(user).limits_.max_head_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":method") {
            s->method = v;
        } else if (n == ":path") {
            s->path = v;
        } else if (n == "content-type") {
            if (!s->content_type) s->content_type = std::string(v);
        } else if (n == "content-length") {
            std::uint64_t length = 0;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), length);
            if (ec == std::errc() && p == v.data() + v.size()) s->content_length = length;
        }
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& c = self(user);
        const auto id = frame->hd.stream_id;
        Stream* s = c.find(id);
        if (!s) return 0;
        const bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            RequestHead head;
            head.method = s->method;
            head.target = s->path;
            head.content_type = s->content_type;
            head.content_length = s->content_length;
            auto verdict = judge_head(head);
            if (verdict.answer) {
                c.reply(id, *s, std::move(*verdict.answer));
            } else if (!end_stream && c.window_withheld()) {
                // Its body could not come in until earlier requests are
                // answered: refused unprocessed, so the client may retry.
                s->answered = true;
                c.stop_waiting(*s);
                c.reset(id, NGHTTP2_REFUSED_STREAM);
                return 0;
            }
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end_stream) {
            s->request_done = true;
            if (!s->answered) c.dispatch(id, *s);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        auto& c = self(user);
        Stream* s = c.find(id);
        // The stream's own window opens at once; the connection's only once
        // the bytes are let go.
        nghttp2_session_consume_stream(session, id, len);
        if (!s || s->answered) {
            nghttp2_session_consume_connection(session, len);
            return 0;
        }
        if (len > 0) s->progress = c.now_;
        if (s->body.size() + len > max_control_body) {
            nghttp2_session_consume_connection(session, len);
            c.release(s->held);
            s->held = 0;
            std::string().swap(s->body);
            c.reply(id, *s, body_too_large());
            return 0;
        }
        s->body.append(reinterpret_cast<const char*>(data), len);
        s->held += len;
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& c = self(user);
        auto it = c.streams_.find(id);
        if (it == c.streams_.end()) return 0;
        // A body still with the handler is given back when the handler answers.
        if (!it->second->in_handler) c.release(it->second->held);
        if (it->second->waiting) --c.on_client_;
        c.streams_.erase(it);
        c.update_idle();
        if (c.streams_.empty()) {
            c.idle_since_ = c.now_;
            c.connection_->expires_at(std::min(c.connection_->deadline(), c.idle_since_ + c.limits_.idle));
        }
        return 0;
    }

    // A reply that went out before the request's body ended: the rest of the
    // body is not wanted, so the stream is ended for the client too.
    static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
        Stream* s = self(user).find(frame->hd.stream_id);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        if (s) s->progress = self(user).now_;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        if (s && !s->request_done) self(user).reset(frame->hd.stream_id, NGHTTP2_NO_ERROR);
        (void)session;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<Stream*>(source->ptr);
        const std::string& body = s->response.body;
        const std::size_t n = std::min(length, body.size() - s->sent);
        std::memcpy(buf, body.data() + s->sent, n);
        s->sent += n;
        if (s->sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }

    void dispatch(std::int32_t id, Stream& s) {
        s.answered = true;
        stop_waiting(s);
        s.in_handler = true;
        const std::size_t held = s.held;
        // The handler runs on the connection's worker, as it does for HTTP/1:
        // a handler that answers at once (an event) costs no trip through
        // the shared queue, and one that waits (a forwarded call) leaves the
        // worker free while it waits.
        asio::co_spawn(connection_->executor(), respond_control(state_, std::move(s.body)),
                       [self = shared_from_this(), id, held](std::exception_ptr error, HttpResponse response) {
                           if (error) response = HttpResponse{500, "", "", ""};
                           self->answered(id, held, std::move(response));
                       });
    }

    void answered(std::int32_t id, std::size_t held, HttpResponse response) {
        now_ = Clock::now();
        release(held);
        if (Stream* s = find(id)) {
            s->in_handler = false;
            s->held = 0;
            s->progress = now_;
            submit(id, *s, std::move(response));
            // The reply's own progress is watched from now on.
            connection_->expires_at(std::min(connection_->deadline(), now_ + limits_.io));
        }
        signal();
    }

    void reply(std::int32_t id, Stream& s, HttpResponse response) {
        s.answered = true;
        stop_waiting(s);
        submit(id, s, std::move(response));
    }

    void submit(std::int32_t id, Stream& s, HttpResponse response) {
        s.response = std::move(response);
        s.status_text = std::to_string(s.response.status);
        s.length_text = std::to_string(s.response.body.size());
        auto nv = [](std::string_view name, const std::string& value) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE};
        };
        std::vector<nghttp2_nv> headers{nv(":status", s.status_text)};
        if (!s.response.content_type.empty()) headers.push_back(nv("content-type", s.response.content_type));
        if (!s.response.allow.empty()) headers.push_back(nv("allow", s.response.allow));
        headers.push_back(nv("content-length", s.length_text));
        nghttp2_data_provider provider{};
        provider.source.ptr = &s;
        provider.read_callback = &read_body;
        if (nghttp2_submit_response(session_.get(), id, headers.data(), headers.size(),
                                    s.response.body.empty() ? nullptr : &provider) != 0)
            reset(id, NGHTTP2_INTERNAL_ERROR);
    }

    std::shared_ptr<Connection> connection_;
    asio::ip::tcp::socket& socket_;
    std::shared_ptr<const DaemonState> state_;
    ConnectionLimits limits_;
    asio::steady_timer wake_;
    std::unique_ptr<nghttp2_session, SessionDeleter> session_;
    // Owns the streams, for the sweep; the session finds each by its user data.
    std::map<std::int32_t, std::unique_ptr<Stream>> streams_;
    std::size_t on_client_ = 0;  // streams that wait on the client
    Clock::time_point now_ = Clock::now();  // read once per batch of input or output
    Clock::time_point idle_since_ = Clock::now();
    Clock::time_point writing_since_{};
    bool writing_ = false;
    bool waiting_ = false;  // the writer waits for wake_
    bool closed_ = false;
    bool stop_reading_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(const std::shared_ptr<Connection>& connection, std::string& preread,
                                  const std::shared_ptr<const DaemonState>& state, const ConnectionLimits& limits) {
    auto http2 = std::make_shared<Http2Connection>(connection, state, limits);
    if (!http2->init()) co_return;
    // The caller runs on the connection's worker, and so does all of this.
    co_await http2->run(std::move(preread));
}

}  // namespace dovrin
