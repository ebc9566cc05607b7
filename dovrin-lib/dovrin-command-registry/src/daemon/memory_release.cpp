#include "daemon/memory_release.h"

#include "platform/system.h"

#include <boost/asio/post.hpp>

namespace dovrin {

MemoryRelease::MemoryRelease(boost::asio::any_io_executor blocking) : blocking_(std::move(blocking)) {}

void MemoryRelease::request() {
    if (asked_->fetch_add(1) != 0) return;  // a release is under way and will run again
    boost::asio::post(blocking_, [asked = asked_] {
        unsigned seen = 0;
        do {
            seen = asked->load();
            platform::release_free_memory();
        } while (asked->fetch_sub(seen) != seen);
    });
}

}  // namespace dovrin
