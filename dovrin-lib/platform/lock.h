#pragma once
// Advisory whole-file locks: flock(2), held per open file description, so a
// second open in the same process is refused too. The kernel drops the lock
// when its holder exits.

#include "fs.h"

namespace dovrin::platform {

// Non-blocking exclusive lock on an open file. An error means "not granted".
Result<void> try_lock_exclusive(const File& file);

// Releases the lock; errors are ignored (closing the file releases it too).
void unlock(const File& file);

}  // namespace dovrin::platform
