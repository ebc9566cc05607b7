// HTTP/2 with prior knowledge on nghttp2, fed from the same socket. One
// coroutine reads and feeds the session, another sends what the session
// queues; both, the connection's deadline and every reply that comes back
// from a handler run on the connection's worker, so the session is never
// touched from two threads.
//
// Bounds: a connection without open streams is closed (GOAWAY) after the idle
// time; a stream whose request body or reply makes no progress for the I/O
// time is reset, and so is a connection whose writes stall. Flow-control
// windows open again as soon as body bytes are taken in, so no body ever
// waits for another's answer; what bounds the bodies held is a count of them
// per connection and for the whole process, under which a new stream must
// fit or is refused.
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
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

namespace dovrin {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// The connection-level receive window: large, so that uploads are not held
// back by round trips. It bounds nothing: bodies are counted apart.
constexpr std::int32_t receive_window = 4 * 1024 * 1024;

// Request body bytes that all HTTP/2 connections of the process count at once.
std::atomic<std::size_t> process_bodies{0};

bool take_process_bodies(std::size_t bytes, std::size_t limit) {
    auto held = process_bodies.load(std::memory_order_relaxed);
    do {
        if (held + bytes > limit) return false;
    } while (!process_bodies.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

struct Stream {
    std::string method, path;
    std::optional<std::string> content_type;
    std::optional<std::uint64_t> content_length;
    std::size_t header_bytes = 0;  // as the header list's size counts them
    std::string body;
    bool request_done = false;  // the client's half ended
    bool answered = false;      // a reply was submitted (or is being made)
    bool in_handler = false;    // the handler has the body and has not answered yet
    // Body bytes counted against the connection's and the process's bounds:
    // the declared length, or what has come when none was declared.
    std::size_t counted = 0;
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
        // Body bytes are taken in as they come, so the session gives the
        // windows back by itself.
        nghttp2_session* raw = nullptr;
        const int rv = nghttp2_session_server_new(&raw, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        session_.reset(raw);
        const auto max_header_list = static_cast<std::uint32_t>(
            std::min<std::size_t>(limits_.max_head_bytes, std::numeric_limits<std::uint32_t>::max()));
        nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                             {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list}};
        if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
        return nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, receive_window) == 0;
    }

    asio::awaitable<void> run(std::string preread) {
        auto self = shared_from_this();
        connection_->on_expiry = [this] { sweep(); };
        // Unless a handler works for it, the connection gives way when asked.
        connection_->on_evict = [this] {
            if (handlers_ > 0) return false;
            leave();
            return true;
        };
        idle_since_ = Clock::now();
        connection_->set_activity(Activity::idle);
        connection_->expires_at(idle_since_ + limits_.idle);
        if (feed(preread)) asio::co_spawn(connection_->executor(), reader(self), asio::detached);
        co_await writer();
        connection_->on_expiry = nullptr;
        connection_->on_evict = nullptr;
    }

    ~Http2Connection() {
        // The session's own teardown closes no streams through the
        // callbacks; what is counted is given back here.
        for (auto& [id, s] : streams_) uncount(s->counted);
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
                // Sent at once when the socket takes it all, else waited for.
                boost::system::error_code ec;
                std::size_t n = socket_.write_some(asio::buffer(out), ec);
                if (ec == asio::error::would_block) {
                    ec = {};
                    n = 0;
                }
                if (!ec && n < out.size()) {
                    if (leaving_) {
                        closed_ = true;
                        break;
                    }
                    writing_since_ = Clock::now();
                    writing_ = true;
                    update_activity();
                    connection_->expires_at(std::min(connection_->deadline(), writing_since_ + limits_.io));
                    auto [wec, wn] = co_await asio::async_write(
                        socket_, asio::buffer(out.data() + n, out.size() - n), tuple_awaitable);
                    ec = wec;
                    writing_ = false;
                    update_activity(true);
                }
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
        // A stream that waits on the client (for body bytes, or for window to
        // take its reply) could always have been sent to: the window for a
        // body opens as its bytes come in.
        auto next = Clock::time_point::max();
        std::vector<std::int32_t> stalled;
        for (const auto& [id, s] : streams_) {
            if (s->in_handler) continue;  // the handler's time is not the client's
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

    // Asked to give way: GOAWAY if the socket takes it at once, then the
    // connection ends whatever its streams wait for.
    void leave() {
        leaving_ = true;
        go_away();
        if (writing_) {
            closed_ = true;
            connection_->time_out();
        }
    }

    // Counts `bytes` more of request body against the connection's bound
    // and the process's; false, with nothing counted, when they do not fit.
    bool count(std::size_t bytes) {
        if (bytes == 0) return true;
        if (bytes > limits_.h2_connection_bodies - std::min(bodies_, limits_.h2_connection_bodies)) return false;
        if (!take_process_bodies(bytes, limits_.h2_process_bodies)) return false;
        bodies_ += bytes;
        return true;
    }

    void uncount(std::size_t bytes) {
        if (bytes == 0) return;
        bodies_ -= bytes;
        process_bodies.fetch_sub(bytes, std::memory_order_relaxed);
    }

    // A stream whose body does not fit is refused before it is processed,
    // so the client may send it again; what it held is let go.
    void refuse(std::int32_t id, Stream& s) {
        s.answered = true;
        uncount(s.counted);
        s.counted = 0;
        std::string().swap(s.body);
        reset(id, NGHTTP2_REFUSED_STREAM);
    }

    void reset(std::int32_t id, std::uint32_t code) {
        // Fails only when the stream is already gone: nothing left to end.
        (void)nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, id, code);
    }

    static Http2Connection& self(void* user) { return *static_cast<Http2Connection*>(user); }

    Stream* find(std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_.get(), id));
    }

    // Tells the table what the connection does: busy while a handler works
    // for it, idle without streams or a reply on its way, else waiting on
    // the client. A wait that goes on while replies reach the client is
    // timed afresh with each of them.
    void update_activity(bool progressed = false) {
        const Activity now = handlers_ > 0                   ? Activity::busy
                             : streams_.empty() && !writing_ ? Activity::idle
                                                             : Activity::waiting;
        if (now != connection_->activity() || (progressed && now == Activity::waiting)) connection_->set_activity(now);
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
        c.update_activity();
        c.connection_->expires_at(std::min(c.connection_->deadline(), c.now_ + c.limits_.io));
        return 0;
    }

    // Fields past the header list's limit are decoded (the compression
    // state needs them) but not kept: the stream is answered 431.
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
        Stream* s = self(user).find(frame->hd.stream_id);
        if (!s || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        s->header_bytes += namelen + valuelen + 32;
        if (s->header_bytes > self(user).limits_.max_head_bytes) return 0;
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
            auto verdict = s->header_bytes > c.limits_.max_head_bytes ? HeadVerdict{HttpResponse{431, "", "", ""}}
                                                                      : judge_head(head);
            if (verdict.answer) {
                c.reply(id, *s, std::move(*verdict.answer));
            } else if (!end_stream) {
                // A declared length is counted before its bytes come: a body
                // that could not be taken whole is refused now.
                const std::size_t declared = static_cast<std::size_t>(s->content_length.value_or(0));
                if (!c.count(declared)) {
                    c.refuse(id, *s);
                    return 0;
                }
                s->counted = declared;
            }
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && end_stream) {
            s->request_done = true;
            if (!s->answered) c.dispatch(id, *s);
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                             void* user) {
        auto& c = self(user);
        Stream* s = c.find(id);
        if (!s || s->answered) return 0;
        if (len > 0) s->progress = c.now_;
        const std::size_t size = s->body.size() + len;
        if (size > max_control_body) {
            c.uncount(s->counted);
            s->counted = 0;
            std::string().swap(s->body);
            c.reply(id, *s, body_too_large());
            return 0;
        }
        // Bytes beyond what the stream counted (it declared no length) are
        // counted as they come.
        if (size > s->counted) {
            if (!c.count(size - s->counted)) {
                c.refuse(id, *s);
                return 0;
            }
            s->counted = size;
        }
        s->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
        auto& c = self(user);
        auto it = c.streams_.find(id);
        if (it == c.streams_.end()) return 0;
        // A body still with the handler is let go when the handler answers.
        if (!it->second->in_handler) c.uncount(it->second->counted);
        c.streams_.erase(it);
        c.update_activity();
        if (c.streams_.empty()) {
            c.idle_since_ = c.now_;
            c.connection_->expires_at(std::min(c.connection_->deadline(), c.idle_since_ + c.limits_.idle));
        }
        return 0;
    }

    // A reply that went out before the request's body ended: the rest of the
    // body is not wanted, so the stream is ended for the client too.
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Stream* s = self(user).find(frame->hd.stream_id);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        if (s) s->progress = self(user).now_;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        if (s && !s->request_done) self(user).reset(frame->hd.stream_id, NGHTTP2_NO_ERROR);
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
        s.in_handler = true;
        ++handlers_;
        update_activity();
        const std::size_t counted = s.counted;
        // The handler runs on the connection's worker, as it does for HTTP/1:
        // a handler that answers at once (an event) costs no trip through
        // the shared queue, and one that waits (a forwarded call) leaves the
        // worker free while it waits.
        asio::co_spawn(connection_->executor(), respond_control(state_, std::move(s.body)),
                       [self = shared_from_this(), id, counted](std::exception_ptr error, HttpResponse response) {
                           if (error) response = HttpResponse{500, "", "", ""};
                           self->answered(id, counted, std::move(response));
                       });
    }

    void answered(std::int32_t id, std::size_t counted, HttpResponse response) {
        now_ = Clock::now();
        uncount(counted);
        --handlers_;
        if (Stream* s = find(id)) {
            s->in_handler = false;
            s->counted = 0;
            s->progress = now_;
            submit(id, *s, std::move(response));
            // The reply's own progress is watched from now on.
            connection_->expires_at(std::min(connection_->deadline(), now_ + limits_.io));
        }
        update_activity();
        signal();
    }

    void reply(std::int32_t id, Stream& s, HttpResponse response) {
        s.answered = true;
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
    std::size_t handlers_ = 0;  // streams whose handler has not answered yet
    std::size_t bodies_ = 0;    // body bytes the streams count
    Clock::time_point now_ = Clock::now();  // read once per batch of input or output
    Clock::time_point idle_since_ = Clock::now();
    Clock::time_point writing_since_{};
    bool writing_ = false;
    bool waiting_ = false;  // the writer waits for wake_
    bool closed_ = false;
    bool stop_reading_ = false;
    bool leaving_ = false;  // asked to give way: nothing more is waited for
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
