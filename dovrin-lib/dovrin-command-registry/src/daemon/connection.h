#pragma once
// Serving one accepted connection: HTTP/2 when the client opens with the
// HTTP/2 preface (prior knowledge), else HTTP/1.x with persistent connections.
//
// Everything a connection owns (its socket, its deadline, its parser or
// HTTP/2 session) is used on that connection's strand only (a strand, or a
// worker whose loop runs on one thread): the socket is accepted onto it and
// the connection's coroutines run there, so no two threads ever touch one
// socket, and the socket is closed once, by its owner.

#include "daemon/daemon_state.h"
#include "daemon/request.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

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
    // HTTP/2: request body bytes that one connection may hold before they are
    // answered (its connection-level receive window).
    std::size_t h2_connection_window = 4 * 1024 * 1024;
};

class ConnectionTable;

// A connection's entry in the server's table. `idle` and `idle_since` are
// written by the connection and read by the accept loop; `evicting` is
// written under the table's lock; `on_evict` is only set and called on the
// connection's strand, and says whether the connection goes (false: it has
// become busy since it was chosen).
struct ConnectionSlot {
    boost::asio::any_io_executor strand;
    std::atomic<bool> idle{true};
    std::atomic<std::chrono::steady_clock::rep> idle_since{0};
    std::atomic<bool> evicting{false};
    std::function<bool()> on_evict;

    ConnectionTable* table = nullptr;
    std::list<std::shared_ptr<ConnectionSlot>>::iterator where;
};

// The open connections of one server, so that near the descriptor limit the
// connection idle the longest gives way to a new one.
class ConnectionTable {
public:
    // `drained` is called (under the table's lock: it must only hand work
    // on) each time the open connections fall to half of their peak since the
    // last call, from at least `drain_peak` of them.
    explicit ConnectionTable(std::size_t max_open, std::function<void()> drained = {})
        : max_open_(max_open), drained_(std::move(drained)) {}
    static constexpr std::size_t drain_peak = 128;

    // Registers a newly accepted connection. When the table is full, the
    // connection idle the longest is asked to close; when none is idle the
    // new one is refused (no slot).
    [[nodiscard]] std::shared_ptr<ConnectionSlot> admit(boost::asio::any_io_executor strand);
    void leave(ConnectionSlot& slot);
    // The connection asked to close had become busy and stays: it may be
    // chosen again later, and while the table holds more than its size
    // another idle connection is asked in its place.
    void eviction_declined(ConnectionSlot& slot);
    // Asks the connection idle the longest to close; false when none is idle.
    bool evict_oldest_idle();
    [[nodiscard]] std::size_t size() const;

private:
    bool evict_oldest_idle_locked();

    mutable std::mutex mutex_;
    std::list<std::shared_ptr<ConnectionSlot>> slots_;
    std::size_t max_open_;
    std::size_t evicting_ = 0;  // slots asked to close that have not left yet
    std::function<void()> drained_;
    std::size_t peak_ = 0;
};

// How many connections a process with this descriptor limit serves at once:
// the rest of the descriptors stay for the program itself.
[[nodiscard]] std::size_t max_open_connections(std::size_t descriptor_limit);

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

    // What happens when the deadline passes, and when the server asks an
    // idle connection to give way (true: it goes; false: it is busy after
    // all and stays). The defaults: time_out(), and time_out() when idle.
    std::function<void()> on_expiry;
    std::function<bool()> on_evict;

    // Cancels the socket's operations and marks the connection timed out;
    // the owner sees the cancelled operation and ends.
    void time_out();
    [[nodiscard]] bool timed_out() const { return timed_out_; }

    // Tells the server's table whether the connection waits for a request
    // (a request whose first bytes have arrived is not waited for: busy).
    void set_idle(bool idle);
    [[nodiscard]] bool idle() const { return idle_; }

    // Closes the socket (once) and leaves the server's table.
    void close();

private:
    void watch();

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    Clock::time_point deadline_ = Clock::time_point::max();
    Clock::time_point armed_ = Clock::time_point::max();
    std::shared_ptr<ConnectionSlot> slot_;
    bool idle_ = true;
    bool timed_out_ = false;
    bool closed_ = false;
};

// The socket's executor must be a strand (or the connection otherwise never
// run on two threads at once); the caller awaits this on that executor.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const DaemonState> state,
                                              ConnectionLimits limits = {},
                                              std::shared_ptr<ConnectionSlot> slot = nullptr);

// An HTTP/1.x reply as it goes on the wire: status line, Content-Type and
// Allow when set, Connection when the version's default does not hold,
// Content-Length, then the body. Appended to `out`.
void append_http1_response(std::string& out, const HttpResponse& response, unsigned version, bool keep_alive);

// The two protocol halves; `preread` holds the bytes already taken off the
// socket while the preface was looked for. The caller awaits them and keeps
// the arguments alive meanwhile: they are taken by reference, so that a
// waiting connection's frames hold no copies.
boost::asio::awaitable<void> serve_http1(const std::shared_ptr<Connection>& connection, std::string& preread,
                                         const std::shared_ptr<const DaemonState>& state,
                                         const ConnectionLimits& limits);
boost::asio::awaitable<void> serve_http2(const std::shared_ptr<Connection>& connection, std::string& preread,
                                         const std::shared_ptr<const DaemonState>& state,
                                         const ConnectionLimits& limits);

}  // namespace dovrin
