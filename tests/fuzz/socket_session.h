#pragma once
// Runs one control server connection over a local socket pair on this
// thread: the client side writes its parts one after another, letting the
// server work through each part before the next arrives, then ends its
// half; the server's replies are read meanwhile, so that it never blocks on
// a full socket. Gives every byte the server sent, once it has closed.
#include "daemon/app_control.h"
#include "daemon/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace fuzz_support {

// Token "t", so that well-formed requests reach the app handler.
inline std::shared_ptr<const dovrin::DaemonState> daemon_state() {
    static const auto state = std::make_shared<const dovrin::DaemonState>(dovrin::DaemonState{
        "t", "pontal", dovrin::app_control_handler([](const std::string&, dovrin::json::Value) { return true; }),
        dovrin::new_daemon_auth()});
    return state;
}

inline std::string serve_parts(std::initializer_list<std::string_view> parts) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    const int client = fds[1];

    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(boost::asio::ip::tcp::v4(), fds[0], ec);
    if (ec) std::abort();
    dovrin::ConnectionLimits limits;
    // Only reached when the server waits for bytes that never come, which
    // the end of the client's half should already settle.
    limits.idle = limits.io = std::chrono::seconds(2);
    limits.max_head_bytes = 8 * 1024;
    bool done = false;
    boost::asio::co_spawn(io, dovrin::serve_connection(std::move(socket), daemon_state(), limits),
                          [&](std::exception_ptr error) {
                              if (error) std::abort();
                              done = true;
                          });

    std::string replies;
    bool server_closed = false;
    auto drain = [&] {
        std::array<char, 16384> chunk;
        for (;;) {
            const auto n = ::recv(client, chunk.data(), chunk.size(), 0);
            if (n > 0) {
                replies.append(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) server_closed = true;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    };
    auto settle = [&] {
        do drain();
        while (io.poll() > 0);
        drain();
    };
    for (std::string_view part : parts) {
        while (!part.empty()) {
            const auto n = ::send(client, part.data(), part.size(), MSG_NOSIGNAL);
            if (n > 0) part.remove_prefix(static_cast<std::size_t>(n));
            else if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // the server has gone
            settle();
        }
        settle();
    }
    ::shutdown(client, SHUT_WR);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!done || !server_closed) {
        io.run_one_for(std::chrono::milliseconds(20));
        drain();
        if (std::chrono::steady_clock::now() > give_up) std::abort();  // the connection never ended
    }
    ::close(client);
    return replies;
}

}  // namespace fuzz_support
