#pragma once
// The session watcher: a background thread that re-reads the stored session
// at a fixed interval and tells the page when it or its identity changed.

#include "json/value.h"
#include "session/record.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dovrin {

inline constexpr std::string_view session_changed_event = "dovrin-session-changed";
inline constexpr std::string_view identity_changed_event = "dovrin-identity-changed";
inline constexpr std::string_view session_watch_thread_name = "dovrin-session-watch";

// Delivers an event to the page from any thread; its outcome is not needed.
using WatchEmit = std::function<void(const std::string& event, json::Value payload)>;

// One reading: compares the store with `previous`, emits what changed, and
// makes the new reading the previous one.
void watch_step(std::optional<Session>& previous, const WatchEmit& emit);

// The thread's body: a first reading without events, then one step per interval.
[[noreturn]] void session_watch_loop(WatchEmit emit, std::chrono::nanoseconds interval);

// Starts the detached watcher thread; a thread that cannot start is ignored.
void spawn_session_watcher(std::uint64_t interval_secs, std::uint32_t interval_nanos, WatchEmit emit);

}  // namespace dovrin
