#include "daemon/runtime.h"

#include "platform/system.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>

namespace dovrin {

namespace {

// One worker per CPU the process may run on: more workers than CPUs only
// take turns on them and wake each other through the scheduler's lock.
unsigned worker_count() {
    return std::clamp(platform::usable_cpu_count(), 2u, 16u);
}

}  // namespace

Runtime::Runtime()
    : io_(static_cast<int>(worker_count())),
      work_(io_.get_executor()),
      blocking_(4) {
    const unsigned n = worker_count();
    workers_.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
        workers_.emplace_back([this] {
            platform::set_current_thread_name("dovrin-runtime");
            io_.run();
        });
        workers_.back().detach();
    }
    std::thread([this] {
        platform::set_current_thread_name("dovrin-accept");
        accept_.run();
    }).detach();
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
    std::string line = "[runtime] task stopped: " + text + "\n";
    platform::write_std(platform::StdStream::err, line);
}

}  // namespace dovrin
