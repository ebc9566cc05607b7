// Sockets on Windows (Winsock).

#include "platform/net.h"

#include <winsock2.h>
#include <windows.h>

namespace dovrin::platform {

Result<void> bind_exclusively(NativeSocket socket) {
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0)
        return std::unexpected(OsError{::WSAGetLastError()});
    return {};
}

Result<void> keep_from_children(NativeSocket socket) {
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0))
        return std::unexpected(OsError::last());
    return {};
}

bool is_one_connections_failure(int code) {
    switch (code) {
        case ERROR_UNEXP_NET_ERR:        // 59: how Wine ends an accept whose peer reset
        case ERROR_NETNAME_DELETED:      // 64: the peer went before the accept completed
        case ERROR_CONNECTION_ABORTED:   // 1236
        case WSAECONNABORTED:            // 10053
        case WSAECONNRESET:              // 10054
        case WSAECONNREFUSED:            // 10061
            return true;
        default:
            return false;
    }
}

}  // namespace dovrin::platform
