#include "daemon/server.h"

#include "daemon/connection.h"
#include "daemon/connection_table.h"
#include "daemon/memory_release.h"
#include "daemon/runtime.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/system.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace dovrin {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

platform::OsError os_error(const boost::system::error_code& ec) {
    // Asio reports system errors with their errno value.
    return platform::OsError{ec.value()};
}


}  // namespace

std::string new_control_token() { return platform::random_hex(32); }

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

std::expected<void, platform::OsError> write_runtime_files(std::string_view name, std::uint16_t port,
                                                           std::string_view token) {
    const auto found = dovrin_runtime_dir();
    // No profile folder stops the start task where it stands, a fatal error
    // of that task, before anything is written.
    if (!found) throw std::runtime_error(found.error().text());
    const auto& dir = *found;
    const auto home = dir.parent_path();
    // The endpoint folder comes first, so that a failure names it; then
    // ".dovrin", which also holds the session files, is made owner-only too
    // (the files are already behind the owner-only endpoint folder).
    if (auto r = write_endpoint_files(dir, name, port, token); !r) return r;
    if (auto r = platform::set_mode(home, platform::owner_only_dir); !r) return std::unexpected(r.error());
    return {};
}

asio::awaitable<std::expected<std::uint16_t, std::string>> start_control_server(std::string name,
                                                                                 DaemonHandler handler,
                                                                                 PontalDaemonAuth user_token,
                                                                                 ConnectionLimits limits) {
    std::string token = new_control_token();

    tcp::acceptor listener(Runtime::get().accept_context());
    boost::system::error_code ec;
    const tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    listener.open(where.protocol(), ec);
    if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener.bind(where, ec);
    if (!ec) listener.listen(128, ec);
    if (ec) co_return std::unexpected("绑定 control server 失败: " + os_error(ec).text());

    const auto local = listener.local_endpoint(ec);
    if (ec) co_return std::unexpected(os_error(ec).text());
    const std::uint16_t port = local.port();

    if (auto written = write_runtime_files(name, port, token); !written)
        co_return std::unexpected("写 endpoint 失败: " + written.error().text());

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
        auto [ec, socket] = co_await listener.async_accept(Runtime::get().executor(),
                                                           asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
                ec == asio::error::connection_aborted)
                continue;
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
    else
        platform::write_std(platform::StdStream::err, "[daemon] pontal control server 启动失败: " + started.error() + "\n");
}

}  // namespace dovrin
