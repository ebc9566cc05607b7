#pragma once
// Advisory whole-file locks, held per open file, so a second open in the same
// process is refused too: flock(2) on POSIX, LockFileEx over the whole range
// of bytes on Windows. The system drops the lock when its holder exits.

#include "fs.h"

namespace dovrin::platform {

// Non-blocking exclusive lock on an open file. An error means "not granted".
Result<void> try_lock_exclusive(const File& file);

// Releases the lock; errors are ignored. Closing the file releases it too,
// but only once no other process holds a copy of the open file.
void unlock(const File& file);

}  // namespace dovrin::platform
