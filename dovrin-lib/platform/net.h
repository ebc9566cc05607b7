#pragma once
// Sockets as the control server needs them beyond what Asio does alike on
// every system: who else may bind its port, who inherits its sockets, and
// which failed accepts concern one connection only.

#include "fs.h"

#include <cstdint>

namespace dovrin::platform {

// The system's socket (a descriptor, a SOCKET) as an integer.
using NativeSocket = std::uintptr_t;

// Before bind: no other socket may take the port while this one holds it.
// POSIX: SO_REUSEADDR, which there only lets a new listener take a port
// whose old connections still wait out TIME_WAIT. Windows:
// SO_EXCLUSIVEADDRUSE, since SO_REUSEADDR there would let another process
// bind the same port and take some of its connections.
Result<void> bind_exclusively(NativeSocket socket);

// Programs this process starts do not inherit the socket (FD_CLOEXEC; the
// handle's inherit flag cleared), so none of them keeps the port open.
Result<void> keep_from_children(NativeSocket socket);

// An accept that failed with this system error code failed for that one
// connection only (the peer reset or aborted it before it was accepted, or
// the network dropped it): the listener is fine and accepts again at once.
// POSIX: ECONNABORTED, ECONNRESET, ECONNREFUSED, EPROTO and the network
// errors accept(2) passes on from the new connection. Windows: 59, 64,
// 1236, 10053, 10054, 10061.
bool is_one_connections_failure(int code);

}  // namespace dovrin::platform
