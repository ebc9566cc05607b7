#include "session/lock.h"

#include "platform/lock.h"
#include "platform/system.h"
#include "session/store.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace dovrin {

namespace pf = dovrin::platform;

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
    if (this != &other) {
        release();
        file_ = std::move(other.file_);
    }
    return *this;
}

SessionLock::~SessionLock() { release(); }

// Unlocked before it is closed: on Windows a lock left to the close is
// dropped only when the system gets round to it.
void SessionLock::release() {
    if (file_.is_open()) pf::unlock(file_);
    file_ = pf::File();
}

LockAttempt try_lock_session() {
    fs::path path = session_runtime_dir() / lock_file_name;
    // The runtime folder may be shared: a link planted at the lock file's name
    // is refused rather than followed. The folder is made only when the open
    // shows it missing, so a steady-state attempt is one open and one flock.
    auto open = [&] { return pf::open_for_write(path, pf::OpenMode::CreateOrOpen, pf::owner_only_file, pf::Links::Refuse); };
    auto file = open();
    if (!file && file.error().is_missing_folder() && path.has_parent_path()) {
        if (auto r = pf::create_directories(path.parent_path(), pf::owner_only_dir); !r)
            return LockFailed{r.error()};
        file = open();
    }
    if (!file) return LockFailed{file.error()};
    if (!pf::try_lock_exclusive(*file)) return LockBusy{};  // the file closes here
    return LockAcquired{SessionLock(std::move(*file))};
}

std::optional<SessionLock> lock_session(std::uint64_t timeout_ms) {
    // Clamped so that an absurd time-out cannot overflow the clock.
    const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
    const auto deadline = pf::MonotonicClock::now() + wait;
    for (;;) {
        auto attempt = try_lock_session();
        if (auto* acquired = std::get_if<LockAcquired>(&attempt)) return std::move(acquired->lock);
        // A failed attempt (no folder, no file) waits like a busy one.
        if (pf::MonotonicClock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(session_lock_poll_ms));
    }
}

}  // namespace dovrin
