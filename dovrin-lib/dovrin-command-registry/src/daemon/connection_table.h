#pragma once
// The open connections of one server, so that near the descriptor limit a
// connection that waits on its client gives way to a new one.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace dovrin {

class ConnectionTable;

// What a connection is doing, as the table sees it when room must be made.
enum class Activity : std::uint8_t {
    idle,     // waiting for the client's next request: none of it has come
    waiting,  // waiting on the client: the rest of a head or body, or its reading of a reply
    busy,     // the server is at work for it: a handler or a forwarded call runs
};

// A connection's entry in the server's table. `activity` and `since` (when
// the current wait began) are written by the connection and read by the
// accept loop; `evicting` is written under the table's lock; `on_evict` is
// only set and called on the connection's worker, and says whether the
// connection goes (false: it has become busy since it was chosen).
struct ConnectionSlot {
    // The executor of the worker the connection runs on.
    boost::asio::any_io_executor worker;
    std::atomic<Activity> activity{Activity::idle};
    std::atomic<std::chrono::steady_clock::rep> since{0};
    std::atomic<bool> evicting{false};
    std::function<bool()> on_evict;

    ConnectionTable* table = nullptr;
    std::list<std::shared_ptr<ConnectionSlot>>::iterator where;
};

class ConnectionTable {
public:
    // `drained` is called (under the table's lock: it must only hand work
    // on) each time the open connections fall to half of their peak since the
    // last call, from at least `drain_peak` of them.
    explicit ConnectionTable(std::size_t max_open, std::function<void()> drained = {})
        : max_open_(max_open), drained_(std::move(drained)) {}
    static constexpr std::size_t drain_peak = 128;

    // Registers a newly accepted connection that runs on `worker`. When the
    // table is full, one connection is asked to give way (evict_one); when
    // every one is busy the new one is refused (no slot).
    [[nodiscard]] std::shared_ptr<ConnectionSlot> admit(boost::asio::any_io_executor worker);
    void leave(ConnectionSlot& slot);
    // The connection asked to close had become busy and stays: it may be
    // chosen again later, and while the table holds more than its size
    // another one is asked in its place.
    void eviction_declined(ConnectionSlot& slot);
    // Asks one connection to close: the one idle the longest, else the one
    // that has waited on its client the longest. False when all are busy.
    bool evict_one();
    [[nodiscard]] std::size_t size() const;

private:
    bool evict_one_locked();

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

}  // namespace dovrin
