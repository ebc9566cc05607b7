// Sockets on POSIX (Linux).

#include "platform/net.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>

namespace dovrin::platform {

namespace {

int fd_of(NativeSocket socket) { return static_cast<int>(socket); }

}  // namespace

Result<void> bind_exclusively(NativeSocket socket) {
    const int on = 1;
    if (::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::unexpected(OsError::last());
    return {};
}

Result<void> keep_from_children(NativeSocket socket) {
    const int flags = ::fcntl(fd_of(socket), F_GETFD);
    if (flags < 0 || ::fcntl(fd_of(socket), F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(OsError::last());
    return {};
}

bool is_one_connections_failure(int code) {
    switch (code) {
        case ECONNABORTED:
        case ECONNRESET:
        case ECONNREFUSED:
        case EPROTO:
        // Errors of the new connection that Linux reports through accept.
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

}  // namespace dovrin::platform
