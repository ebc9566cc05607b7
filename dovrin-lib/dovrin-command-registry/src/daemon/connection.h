#pragma once
// Serving one accepted connection: HTTP/2 when the client opens with the
// HTTP/2 preface (prior knowledge), else HTTP/1.x with persistent connections.
//
// Everything a connection owns (its socket, its deadline, its parser or
// HTTP/2 session) is used on the one worker it was accepted onto, whose event
// loop runs on a single thread: the connection's coroutines and completions
// all run there, so no two threads ever touch one socket, and the socket is
// closed once, by its owner.

#include "daemon/connection_table.h"
#include "daemon/daemon_state.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace dovrin {

struct ConnectionLimits {
    // HTTP/1.1: waiting for the next request head. HTTP/2: no open stream.
    std::chrono::milliseconds idle = std::chrono::seconds(60);
    // HTTP/1.1: reading one head or body, writing a reply. HTTP/2: a stream
    // whose request body or reply makes no progress, or a write that stalls.
    std::chrono::milliseconds io = std::chrono::seconds(60);
    std::size_t max_head_bytes = 64 * 1024;  // request line and headers
    // HTTP/1.1 chunked bodies: one chunk-size line with its extensions, and
    // the trailer section.
    std::size_t max_chunk_metadata = 4 * 1024;
    // HTTP/2: request body bytes that one connection holds at once, and
    // that all connections of the process hold at once. A stream counts its
    // declared length, or the bytes that have come when it declared none; a
    // stream that does not fit is refused (REFUSED_STREAM) and may be sent
    // again.
    std::size_t h2_connection_bodies = 8 * 1024 * 1024;
    std::size_t h2_process_bodies = 64 * 1024 * 1024;
};

// One accepted connection's socket, its single deadline and its table entry.
// Moving the deadline later costs a clock read; one timer per connection
// checks it and calls `on_expiry` once it has passed.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionSlot> slot);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] boost::asio::ip::tcp::socket& socket() { return socket_; }
    [[nodiscard]] boost::asio::any_io_executor executor() { return socket_.get_executor(); }

    // Starts watching the deadline; that ends with close().
    void start();

    void expires_after(std::chrono::milliseconds d) { expires_at(Clock::now() + d); }
    void expires_at(Clock::time_point when);
    void expires_never() { deadline_ = Clock::time_point::max(); }
    [[nodiscard]] Clock::time_point deadline() const { return deadline_; }

    // What happens when the deadline passes, and when the server asks the
    // connection to give way (true: it goes; false: it is busy after all and
    // stays). The defaults: time_out(), and time_out() unless busy.
    std::function<void()> on_expiry;
    std::function<bool()> on_evict;

    // Cancels the socket's operations and marks the connection timed out;
    // the owner sees the cancelled operation and ends.
    void time_out();
    [[nodiscard]] bool timed_out() const { return timed_out_; }

    // Tells the server's table what the connection does; a wait that
    // begins (idle or waiting) is timed from now, also when the activity was
    // the same before.
    void set_activity(Activity activity);
    [[nodiscard]] Activity activity() const { return activity_; }

    // Closes the socket (once) and leaves the server's table.
    void close();

private:
    void watch();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    std::shared_ptr<ConnectionSlot> slot_;
    Activity activity_ = Activity::idle;
    bool timed_out_ = false;
    bool closed_ = false;
};

// The socket's executor must run its work on one thread at a time (a worker's
// own event loop); the caller awaits this on that executor.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const DaemonState> state,
                                              ConnectionLimits limits = {},
                                              std::shared_ptr<ConnectionSlot> slot = nullptr);

}  // namespace dovrin
