#pragma once
// HTTP/1.x on an accepted connection: persistent connections, the head read
// and judged before any byte of the body, the body read under its limit.

#include "daemon/connection.h"
#include "daemon/daemon_state.h"
#include "daemon/request.h"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace dovrin {

// An HTTP/1.x reply as it goes on the wire: status line, Content-Type and
// Allow when set, Connection when the version's default does not hold,
// Content-Length, then the body. Appended to `out`.
void append_http1_response(std::string& out, const HttpResponse& response, unsigned version, bool keep_alive);

// Serves requests until the connection is to end. `preread` holds the bytes
// already taken off the socket while the HTTP/2 preface was looked for. The
// caller awaits this and keeps the arguments alive meanwhile: they are taken
// by reference, so that a waiting connection's frames hold no copies.
boost::asio::awaitable<void> serve_http1(const std::shared_ptr<Connection>& connection, std::string& preread,
                                         const std::shared_ptr<const DaemonState>& state,
                                         const ConnectionLimits& limits);

}  // namespace dovrin
