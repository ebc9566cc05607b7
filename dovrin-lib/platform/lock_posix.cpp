// Whole-file locks on POSIX: flock(2), held per open file description.

#include "platform/lock.h"

#include <sys/file.h>

namespace dovrin::platform {

namespace {

int fd_of(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

Result<void> try_lock_exclusive(const File& file) {
    if (::flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) return std::unexpected(OsError::last());
    return {};
}

void unlock(const File& file) { (void)::flock(fd_of(file), LOCK_UN); }

}  // namespace dovrin::platform
