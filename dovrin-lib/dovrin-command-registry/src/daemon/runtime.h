#pragma once
// The program's asynchronous runtime: a fixed set of worker threads, each
// running an io_context of its own, and a separate pool for work that blocks.
// Started once; tasks are spawned detached and nothing waits for them.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace dovrin {

class Runtime {
public:
    // Starts the runtime on first use and gives it; later calls give the same.
    static Runtime& get();

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The executor of one worker, taken in turn: what is started on it runs
    // on that worker's thread only, so it serializes its work as a strand
    // would.
    [[nodiscard]] boost::asio::any_io_executor executor();
    [[nodiscard]] std::size_t worker_count() const { return workers_.size(); }
    [[nodiscard]] boost::asio::thread_pool& blocking_pool() { return blocking_; }
    // One thread of its own for accepting connections. What the reactor
    // allocates for each accepted socket it keeps for reuse after the socket
    // closes; made on this thread, those records sit together instead of
    // among the connections' own memory, which then can go back to the
    // system once the connections have gone.
    [[nodiscard]] boost::asio::io_context& accept_context() { return accept_; }

    // Runs `task` on the workers without keeping a handle to it. A task that
    // ends with an exception is reported on standard error; the rest of the
    // program goes on.
    void spawn(boost::asio::awaitable<void> task) {
        boost::asio::co_spawn(executor(), std::move(task), &Runtime::report_failure);
    }

    static void report_failure(std::exception_ptr error);
    // The line that reports a task stopped by a failure: "[runtime] task
    // stopped: " and `text`.
    static void report_stopped(std::string_view text);

private:
    Runtime();
    ~Runtime() = default;  // never destroyed: the process ends with it

    struct Worker {
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    };
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<unsigned> next_worker_{0};
    boost::asio::thread_pool blocking_;
    boost::asio::io_context accept_{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> accept_work_{accept_.get_executor()};
};

}  // namespace dovrin
