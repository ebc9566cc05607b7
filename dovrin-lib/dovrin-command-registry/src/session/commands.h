#pragma once
// The bodies of the three session commands, and the change test between two
// readings of the store that the session watcher runs.

#include "session/record.h"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace dovrin {

inline constexpr std::string_view lock_busy_text = "session lock busy";
inline constexpr std::string_view session_changed_text = "session changed";

// What a write stores, and the state that it expects to find first. The
// command sets the session's "version" and "updatedAt" itself.
struct WriteSessionArgs {
    Session session;
    std::optional<SessionWriteGuard> expected_session;
};

// The stored session's view, the logout view, or none.
[[nodiscard]] std::optional<SessionView> read_session_credential();
[[nodiscard]] std::expected<void, std::string> write_session_credential(WriteSessionArgs args);
[[nodiscard]] std::expected<void, std::string> clear_session_credential();

struct SessionChange {
    std::optional<std::string> identity;  // identity key of the current reading
    bool identity_changed = false;

    bool operator==(const SessionChange&) const = default;
};

// None when nothing that a reader acts on changed.
[[nodiscard]] std::optional<SessionChange> session_diff(const std::optional<Session>& previous,
                                                        const std::optional<Session>& current);

}  // namespace dovrin
