#pragma once
// Serving one accepted connection: HTTP/2 when the client opens with the
// HTTP/2 preface (prior knowledge), else HTTP/1.x with persistent connections.

#include "daemon/daemon_state.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace dovrin {

struct ConnectionLimits {
    std::chrono::seconds idle = std::chrono::seconds(60);  // waiting for the next request head
    std::chrono::seconds io = std::chrono::seconds(60);    // reading one head or body, writing a reply
    std::size_t max_head_bytes = 64 * 1024;                // request line and headers
};

boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<const DaemonState> state,
                                              ConnectionLimits limits = {});

// The two protocol halves; `preread` holds the bytes already taken off the
// socket while the preface was looked for.
boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string preread,
                                         std::shared_ptr<const DaemonState> state, ConnectionLimits limits);
boost::asio::awaitable<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string preread,
                                         std::shared_ptr<const DaemonState> state);

}  // namespace dovrin
