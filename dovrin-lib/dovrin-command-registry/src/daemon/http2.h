#pragma once
// HTTP/2 with prior knowledge on an accepted connection, through nghttp2.

#include "daemon/connection.h"
#include "daemon/daemon_state.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace dovrin {

// Serves the connection until it ends. `preread` holds the bytes already
// taken off the socket, the preface among them. The caller awaits this and
// keeps the arguments alive meanwhile (they are taken by reference).
boost::asio::awaitable<void> serve_http2(const std::shared_ptr<Connection>& connection, std::string& preread,
                                         const std::shared_ptr<const DaemonState>& state,
                                         const ConnectionLimits& limits);

}  // namespace dovrin
