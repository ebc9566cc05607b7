#include "daemon/connection.h"

#include "daemon/socket_io.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <string_view>

namespace dovrin {

namespace asio = boost::asio;

namespace {
constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
}  // namespace

// ---- table of connections --------------------------------------------------

std::size_t max_open_connections(std::size_t descriptor_limit) {
    // Keep a share of the descriptors for the program (its windows, files,
    // forwarded calls) and for the listener itself.
    const std::size_t reserve = descriptor_limit > 512 ? 128 : descriptor_limit / 4;
    return descriptor_limit > reserve + 8 ? descriptor_limit - reserve : 8;
}

std::shared_ptr<ConnectionSlot> ConnectionTable::admit(asio::any_io_executor strand) {
    std::lock_guard lock(mutex_);
    if (slots_.size() >= max_open_ && !evict_oldest_idle_locked()) return nullptr;
    auto slot = std::make_shared<ConnectionSlot>();
    slot->strand = std::move(strand);
    slot->idle_since.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot->table = this;
    slots_.push_back(slot);
    slot->where = std::prev(slots_.end());
    peak_ = std::max(peak_, slots_.size());
    return slot;
}

void ConnectionTable::leave(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.table != this) return;
    slot.table = nullptr;
    slots_.erase(slot.where);
    if (slot.evicting.load(std::memory_order_relaxed)) --evicting_;
    if (peak_ >= drain_peak && slots_.size() <= peak_ / 2) {
        peak_ = slots_.size();
        if (drained_) drained_();
    }
}

void ConnectionTable::eviction_declined(ConnectionSlot& slot) {
    std::lock_guard lock(mutex_);
    if (slot.table != this || !slot.evicting.load(std::memory_order_relaxed)) return;
    slot.evicting.store(false, std::memory_order_relaxed);
    --evicting_;
    // Admitting beyond the size was paid for by this eviction: find another.
    if (slots_.size() > max_open_ + evicting_) evict_oldest_idle_locked();
}

bool ConnectionTable::evict_oldest_idle() {
    std::lock_guard lock(mutex_);
    return evict_oldest_idle_locked();
}

bool ConnectionTable::evict_oldest_idle_locked() {
    std::shared_ptr<ConnectionSlot> oldest;
    auto oldest_since = std::chrono::steady_clock::rep{};
    for (const auto& slot : slots_) {
        if (!slot->idle.load(std::memory_order_relaxed) || slot->evicting.load(std::memory_order_relaxed)) continue;
        const auto since = slot->idle_since.load(std::memory_order_relaxed);
        if (!oldest || since < oldest_since) {
            oldest = slot;
            oldest_since = since;
        }
    }
    if (!oldest) return false;
    oldest->evicting.store(true, std::memory_order_relaxed);
    ++evicting_;
    asio::post(oldest->strand, [oldest] {
        // On the connection's strand, where its close (and so its leaving
        // the table) also runs: `table` cannot change under this.
        const bool gone = oldest->on_evict && oldest->on_evict();
        if (!gone && oldest->table) oldest->table->eviction_declined(*oldest);
    });
    return true;
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return slots_.size();
}

// ---- one connection --------------------------------------------------------

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot)
    : socket_(std::move(socket)), timer_(socket_.get_executor()), slot_(std::move(slot)) {
    on_expiry = [this] { time_out(); };
    on_evict = [this] {
        if (!idle_) return false;
        time_out();
        return true;
    };
}

Connection::~Connection() { close(); }

void Connection::start() {
    if (slot_) {
        // Called on the strand: the slot's callback belongs to it from now on.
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
        // connection's strand, so this runs there.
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

void Connection::set_idle(bool idle) {
    idle_ = idle;
    if (!slot_) return;
    if (idle)
        slot_->idle_since.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    slot_->idle.store(idle, std::memory_order_relaxed);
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
    connection->set_idle(true);
    connection->expires_after(limits.idle);
    auto& stream = connection->socket();
    boost::system::error_code ec;
    stream.non_blocking(true, ec);
    while (!ec && preread.size() < http2_preface.size() && http2_preface.starts_with(preread)) {
        if (read_available(stream, preread, ec)) {
            // A request (or a preface) has begun: no longer idle.
            connection->set_idle(false);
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
