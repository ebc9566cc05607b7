#include "daemon/connection.h"

#include "daemon/http1.h"
#include "daemon/http2.h"
#include "daemon/socket_io.h"

#include <string_view>

namespace dovrin {

namespace asio = boost::asio;

namespace {
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), slot_(std::move(slot)) {
    on_expiry = [this] { time_out(); };
    on_evict = [this] {
        if (activity_ == Activity::busy) return false;
        time_out();
        return true;
    };
}

Connection::~Connection() { close(); }

void Connection::start() {
    if (slot_) {
        // Called on the connection's worker: the slot's callback belongs to it from now on.
        slot_->on_evict = [weak = weak_from_this()] {
            auto self = weak.lock();
            return self && !self->closed_ && self->on_evict && self->on_evict();
        };
    }
    watch();
}

void Connection::expires_at(Clock::time_point when) {
    deadline_ = when;
    // The timer only ever waits for an earlier point than the deadline; a
    // deadline moved later is seen when the timer fires, so the common case
    // (every request pushes it later) costs no timer operation.
    if (when < armed_) timer_.cancel();
}

void Connection::watch() {
    while (!closed_) {
        if (deadline_ <= Clock::now()) {
            deadline_ = Clock::time_point::max();
            if (on_expiry) on_expiry();
            continue;
        }
        armed_ = deadline_;
        timer_.expires_at(armed_);
        // A plain completion rather than a coroutine: a connection that
        // waits holds as little as possible. The timer's executor is the
        // connection's worker, so this runs there.
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->armed_ = Clock::time_point::max();
            self->watch();
        });
        return;
    }
}

void Connection::time_out() {
    timed_out_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
}

void Connection::set_activity(Activity activity) {
    activity_ = activity;
    if (!slot_) return;
    if (activity != Activity::busy)
        slot_->since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot_->activity.store(activity, std::memory_order_relaxed);
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (slot_) {
        slot_->on_evict = nullptr;
        if (slot_->table) slot_->table->leave(*slot_);
    }
}

asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const DaemonState> state,
                                       ConnectionLimits limits, std::shared_ptr<ConnectionSlot> slot) {
    auto connection = std::make_shared<Connection>(std::move(socket), std::move(slot));
    connection->start();
    // Read only as far as needed to tell the HTTP/2 preface from an HTTP/1
    // request line: the first differing byte settles it. Reads are tried at
    // once; one that would block waits for the socket without a buffer.
    std::string preread;
    connection->set_activity(Activity::idle);
    connection->expires_after(limits.idle);
    auto& stream = connection->socket();
    boost::system::error_code ec;
    stream.non_blocking(true, ec);
    while (!ec && preread.size() < http2_preface.size() && http2_preface.starts_with(preread)) {
        if (read_available(stream, preread, ec)) {
            // A request (or a preface) has begun: the rest of it is owed.
            if (connection->activity() == Activity::idle) connection->set_activity(Activity::waiting);
            continue;
        }
        if (ec != asio::error::would_block) continue;
        ec = {};
        auto [wec] = co_await stream.async_wait(asio::socket_base::wait_read, tuple_awaitable);
        if (connection->timed_out()) wec = asio::error::timed_out;
        ec = wec;
    }
    if (ec) {
        connection->close();
        co_return;
    }
    if (preread.starts_with(http2_preface))
        co_await serve_http2(connection, preread, state, limits);
    else
        co_await serve_http1(connection, preread, state, limits);
    connection->close();
}

}  // namespace dovrin
