#pragma once
// The writers' lock: an exclusive lock over the whole of "dovrin-session.lock"
// in the runtime directory (platform/lock.h), taken by polling until a
// deadline. Readers never lock.

#include "platform/fs.h"

#include <cstdint>
#include <optional>
#include <variant>

namespace dovrin {

// The exclusive hold; releasing it unlocks the lock file and closes it.
class SessionLock {
public:
    explicit SessionLock(platform::File file) : file_(std::move(file)) {}
    SessionLock(SessionLock&&) noexcept = default;
    SessionLock& operator=(SessionLock&&) noexcept;
    SessionLock(const SessionLock&) = delete;
    SessionLock& operator=(const SessionLock&) = delete;
    ~SessionLock();

private:
    void release();
    platform::File file_;
};

struct LockAcquired {
    SessionLock lock;
};
struct LockBusy {};
struct LockFailed {
    platform::OsError error;
};
using LockAttempt = std::variant<LockAcquired, LockBusy, LockFailed>;

inline constexpr std::uint64_t session_lock_timeout_ms = 5000;
inline constexpr std::uint64_t session_lock_poll_ms = 50;

// One attempt; never waits.
[[nodiscard]] LockAttempt try_lock_session();

// Attempts at once, then every 50 ms; the deadline is tested after each
// attempt, so the last one may start up to 50 ms after it.
[[nodiscard]] std::optional<SessionLock> lock_session(std::uint64_t timeout_ms);

}  // namespace dovrin
