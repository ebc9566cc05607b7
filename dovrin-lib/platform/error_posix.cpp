// Operating-system errors on POSIX: errno values and strerror texts.

#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace dovrin::platform {

std::string OsError::text() const {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

bool OsError::is_not_found() const { return code == ENOENT; }
bool OsError::is_already_exists() const { return code == EEXIST; }
bool OsError::is_missing_folder() const { return code == ENOENT || code == ENOTDIR; }
// An open file never stands in the way of a rename or an unlink here.
bool OsError::is_held_open_elsewhere() const { return false; }
OsError OsError::last() { return OsError{errno}; }

}  // namespace dovrin::platform
