#include "daemon/server.h"

#include "daemon/accept_faults.h"
#include "daemon/connection.h"
#include "daemon/connection_table.h"
#include "daemon/memory_release.h"
#include "daemon/runtime.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/system.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>

namespace dovrin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

platform::OsError os_error(const boost::system::error_code& ec) {
    // Asio reports system errors with their errno value.
    return platform::OsError{ec.value()};
}

// Errors a test asked the next accepts to end with; `any_injected` keeps the
// lock off the accept path otherwise.
std::mutex injected_mutex;
std::deque<boost::system::error_code> injected;
std::atomic<bool> any_injected{false};

std::optional<boost::system::error_code> take_injected_accept_error() {
    if (!any_injected.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard lock(injected_mutex);
    if (injected.empty()) return std::nullopt;
    auto ec = injected.front();
    injected.pop_front();
    any_injected.store(!injected.empty(), std::memory_order_relaxed);
    return ec;
}

// The next connection, on one of the workers.
asio::awaitable<std::tuple<boost::system::error_code, tcp::socket>> accept_next(tcp::acceptor& listener) {
    if (auto ec = take_injected_accept_error()) co_return std::tuple{*ec, tcp::socket(Runtime::get().executor())};
    co_return co_await listener.async_accept(Runtime::get().executor(), asio::as_tuple(asio::use_awaitable));
}

// An error that says nothing of the listener: the peer gave up on that one
// connection before it was accepted.
bool one_connections_failure(const boost::system::error_code& ec) {
    return ec.category() == boost::system::system_category() && platform::is_one_connections_failure(ec.value());
}


}  // namespace

void test::fail_next_accepts(std::vector<boost::system::error_code> errors) {
    std::lock_guard lock(injected_mutex);
    injected.insert(injected.end(), errors.begin(), errors.end());
    any_injected.store(!injected.empty(), std::memory_order_relaxed);
}

std::expected<std::string, platform::OsError> new_control_token() { return platform::random_hex(32); }

std::expected<void, platform::OsError> write_endpoint_files(const std::filesystem::path& dir, std::string_view name,
                                                            std::uint16_t port, std::string_view token) {
    // A folder that was there before keeps no laxer mode than one made now.
    if (auto r = platform::create_directories(dir, platform::owner_only_dir); !r) return std::unexpected(r.error());
    if (auto r = platform::set_mode(dir, platform::owner_only_dir); !r) return std::unexpected(r.error());
    const std::string base(name);
    if (auto r = platform::write_file_with_mode(dir / (base + "-app.port"), std::to_string(port),
                                                platform::owner_only_file);
        !r)
        return std::unexpected(r.error());
    // The token is the server's only secret: owner-only, like the session
    // file, whatever mode an older token file had.
    if (auto r = platform::write_file_with_mode(dir / (base + "-app.token"), token, platform::owner_only_file); !r)
        return std::unexpected(r.error());
    return {};
}

std::expected<void, RuntimeFilesError> write_runtime_files(std::string_view name, std::uint16_t port,
                                                           std::string_view token) {
    const auto found = dovrin_runtime_dir();
    if (!found) return std::unexpected(found.error());
    const auto& dir = *found;
    const auto home = dir.parent_path();
    // The endpoint folder first, so that a failure names the endpoint folder
    // or one of its files; then ".dovrin", which also holds the session files,
    // is made owner-only too (the files are already behind the owner-only
    // endpoint folder).
    if (auto r = write_endpoint_files(dir, name, port, token); !r) return std::unexpected(r.error());
    if (auto r = platform::set_mode(home, platform::owner_only_dir); !r) return std::unexpected(r.error());
    return {};
}

std::expected<tcp::acceptor, platform::OsError> open_control_listener(asio::io_context& context) {
    tcp::acceptor listener(context);
    boost::system::error_code ec;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    auto fail = [&](platform::OsError e) -> std::expected<tcp::acceptor, platform::OsError> {
        return std::unexpected(e);
    };
    if (listener.open(where.protocol(), ec); ec) return fail(os_error(ec));
    if (auto r = platform::keep_from_children(listener.native_handle()); !r) return fail(r.error());
    if (auto r = platform::bind_exclusively(listener.native_handle()); !r) return fail(r.error());
    if (listener.bind(where, ec); ec) return fail(os_error(ec));
    if (listener.listen(128, ec); ec) return fail(os_error(ec));
    return listener;
}

asio::awaitable<std::expected<std::uint16_t, StartFailure>> start_control_server(std::string name,
                                                                                 DaemonHandler handler,
                                                                                 PontalDaemonAuth user_token,
                                                                                 ConnectionLimits limits) {
    auto drawn = new_control_token();
    // No random source at all: the start task stops here, a fatal error of
    // the task; nothing is bound or written.
    if (!drawn) co_return std::unexpected(StartFailure{"Error: " + drawn.error().text(), true});
    std::string token = std::move(*drawn);

    auto opened = open_control_listener(Runtime::get().accept_context());
    if (!opened) co_return std::unexpected(StartFailure{"绑定 control server 失败: " + opened.error().text()});
    tcp::acceptor listener = std::move(*opened);

    boost::system::error_code ec;
    const auto local = listener.local_endpoint(ec);
    if (ec) co_return std::unexpected(StartFailure{os_error(ec).text()});
    const std::uint16_t port = local.port();

    if (auto written = write_runtime_files(name, port, token); !written) {
        // No profile folder is no place to announce the server in: the start
        // stops there, with the listener closed and nothing written.
        if (const auto* home = std::get_if<HomeUnavailable>(&written.error()))
            co_return std::unexpected(StartFailure{home->text(), true});
        co_return std::unexpected(
            StartFailure{"写 endpoint 失败: " + std::get<platform::OsError>(written.error()).text()});
    }

    auto state = std::make_shared<const DaemonState>(
        DaemonState{std::move(token), name, std::move(handler), std::move(user_token)});
    asio::co_spawn(Runtime::get().accept_context(), control_server_task(std::move(listener), std::move(state), limits),
                   &Runtime::report_failure);
    co_return port;
}

asio::awaitable<void> control_server_task(tcp::acceptor listener, std::shared_ptr<const DaemonState> state,
                                          ConnectionLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    // Connections that wait on their clients give way to new ones near the
    // descriptor limit, so a crowd of silent or slow clients cannot keep a
    // real request out.
    // Once a crowd of connections has gone, the memory they used is given
    // back to the system (the allocator keeps it otherwise), off the workers.
    auto release = std::make_shared<MemoryRelease>(Runtime::get().blocking_pool().get_executor());
    // Every worker's event loop holds descriptors of its own (up to three:
    // the poll set, its wake-up and its timer); they are not the connections'.
    const std::size_t limit = platform::raise_open_file_limit();
    const std::size_t held = 3 * Runtime::get().worker_count();
    auto table = std::make_shared<ConnectionTable>(max_open_connections(limit > held ? limit - held : 0),
                                                   [release] { release->request(); });
    for (;;) {
        // Each connection lives on one worker, whose loop runs on a single
        // thread: its socket, timer and parser are never used from two
        // threads at once.
        auto [ec, socket] = co_await accept_next(listener);
        if (ec) {
            if (one_connections_failure(ec)) continue;
            // Out of descriptors: let a connection that waits on its client go
            // (idle ones first), and come back once it is closed; otherwise
            // pause instead of spinning.
            const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE;
            const bool freed = out_of_descriptors && table->evict_one();
            asio::steady_timer pause(ex, freed ? std::chrono::milliseconds(20) : std::chrono::milliseconds(1000));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // The connection is set up on its own worker: what it allocates is
        // that worker's, whichever thread accepted it.
        auto worker = socket.get_executor();
        asio::post(worker, [socket = std::move(socket), worker, table, state, limits]() mutable {
            (void)platform::keep_from_children(socket.native_handle());
            auto slot = table->admit(worker);
            if (!slot) {
                // Every descriptor we may use is busy with a request: refuse.
                boost::system::error_code ignored;
                socket.close(ignored);
                return;
            }
            // A connection that fails ends alone; nothing is reported.
            asio::co_spawn(worker, serve_connection(std::move(socket), state, limits, std::move(slot)),
                           [](std::exception_ptr) {});
        });
    }
}

asio::awaitable<void> launch_control_server(DaemonHandler handler, PontalDaemonAuth user_token,
                                            ConnectionLimits limits) {
    auto started = co_await start_control_server(std::string(control_server_name), std::move(handler),
                                                 std::move(user_token), limits);
    if (started)
        platform::write_std(platform::StdStream::out,
                            "[daemon] pontal control server on 127.0.0.1:" + std::to_string(*started) + "\n");
    else if (started.error().fatal)
        Runtime::report_stopped(started.error().text);
    else
        platform::write_error_line("[daemon] pontal control server 启动失败: " + started.error().text);
}

}  // namespace dovrin
