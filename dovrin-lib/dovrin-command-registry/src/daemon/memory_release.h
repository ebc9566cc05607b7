#pragma once
// Giving the memory that a crowd of connections freed back to the system.
// The allocator keeps it otherwise; the release itself may take some
// milliseconds, so it runs on a pool meant for blocking work, and requests
// that come while one runs make it run once more instead of piling up.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <memory>

namespace dovrin {

class MemoryRelease {
public:
    explicit MemoryRelease(boost::asio::any_io_executor blocking);

    // Cheap and callable from any thread, also under a lock: it only posts.
    void request();

private:
    boost::asio::any_io_executor blocking_;
    std::shared_ptr<std::atomic<unsigned>> asked_ = std::make_shared<std::atomic<unsigned>>(0);
};

}  // namespace dovrin
