#include "session_watch/session_watch.h"

#include "platform/system.h"
#include "session/commands.h"
#include "session/store.h"

#include <system_error>
#include <thread>

namespace dovrin {

void watch_step(std::optional<Session>& previous, const WatchEmit& emit) {
    auto current = load_session();
    if (auto change = session_diff(previous, current)) {
        emit(std::string(session_changed_event), json::Value());
        if (change->identity_changed)
            emit(std::string(identity_changed_event),
                 change->identity ? json::Value(*change->identity) : json::Value());
    }
    previous = std::move(current);
}

void session_watch_loop(WatchEmit emit, std::chrono::nanoseconds interval) {
    auto previous = load_session();
    for (;;) {
        std::this_thread::sleep_for(interval);
        watch_step(previous, emit);
    }
}

void spawn_session_watcher(std::uint64_t interval_secs, std::uint32_t interval_nanos, WatchEmit emit) {
    // Clamped so that the sum cannot overflow the clock's representation.
    auto secs = std::chrono::seconds(std::min<std::uint64_t>(interval_secs, 1ULL << 32));
    auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(secs) + std::chrono::nanoseconds(interval_nanos);
    try {
        std::thread([emit = std::move(emit), interval]() mutable {
            platform::set_current_thread_name(session_watch_thread_name);
            session_watch_loop(std::move(emit), interval);
        }).detach();
    } catch (const std::system_error&) {
        // No watcher: the page still reads the store on its own timers.
    }
}

}  // namespace dovrin
