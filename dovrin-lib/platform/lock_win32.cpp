// Whole-file locks on Windows: LockFileEx over every byte, held per handle.

#include "platform/lock.h"

#include <windows.h>

namespace dovrin::platform {

namespace {

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }

// The length of the whole range of bytes a lock covers: every bit set in
// both halves, whatever the file's size.
constexpr DWORD whole_range = 0xFFFFFFFF;

}  // namespace

Result<void> try_lock_exclusive(const File& file) {
    OVERLAPPED at{};
    if (!::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, whole_range,
                      whole_range, &at))
        return std::unexpected(OsError::last());
    return {};
}

void unlock(const File& file) {
    // A second unlock of the same range tells whether a lock was left (it
    // answers "not locked" when none was); either way nothing more is done.
    if (::UnlockFile(handle_of(file), 0, 0, whole_range, whole_range))
        (void)::UnlockFile(handle_of(file), 0, 0, whole_range, whole_range);
}

}  // namespace dovrin::platform
