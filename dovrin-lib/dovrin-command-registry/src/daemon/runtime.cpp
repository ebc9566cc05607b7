#include "daemon/runtime.h"

#include "platform/system.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

namespace dovrin {

namespace {

// One worker per CPU the process may run on: more workers than CPUs only
// take turns on them and wake each other through the scheduler's lock.
unsigned workers_wanted() {
    return std::clamp(platform::usable_cpu_count(), 2u, 16u);
}

}  // namespace

Runtime::Runtime() : blocking_(4) {
    // One event loop per worker rather than one shared by all: a socket's
    // readiness, its handlers and its timers stay on one thread, so serving a
    // request takes no lock another worker holds and wakes no other thread.
    const unsigned n = workers_wanted();
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        workers_.push_back(std::make_unique<Worker>());
        // A worker's event loop takes its descriptors when it first waits for
        // something; take them now, while they are free, rather than at a
        // first connection that may come with every descriptor in use.
        boost::asio::steady_timer(workers_.back()->io);
        std::thread([&io = workers_.back()->io] {
            platform::set_current_thread_name("dovrin-runtime");
            io.run();
        }).detach();
    }
    std::thread([this] {
        platform::set_current_thread_name("dovrin-accept");
        accept_.run();
    }).detach();
}

boost::asio::any_io_executor Runtime::executor() {
    const unsigned i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
    return workers_[i]->io.get_executor();
}

Runtime& Runtime::get() {
    // Deliberately leaked: detached workers may still run while static
    // destructors execute at exit.
    static Runtime* runtime = new Runtime();
    return *runtime;
}

void Runtime::report_failure(std::exception_ptr error) {
    if (!error) return;
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        text = e.what();
    } catch (...) {
        text = "unknown failure";
    }
    report_stopped(text);
}

void Runtime::report_stopped(std::string_view text) {
    platform::write_error_line("[runtime] task stopped: " + std::string(text));
}

}  // namespace dovrin
