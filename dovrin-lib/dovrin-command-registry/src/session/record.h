#pragma once
// The session store's records and their JSON forms: the session file, the
// answer of the read command, and the write command's expected-state guard.

#include "json/json.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace dovrin {

// The stored login credential; JSON keys in the order of the members.
struct Session {
    std::uint32_t version = 1;
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> id_token;
    std::int64_t expires_at = 0;
    std::optional<std::string> org_id;
    std::optional<std::string> user_key;
    std::vector<std::string> scopes;
    std::int64_t updated_at = 0;
    std::string updated_by;

    bool operator==(const Session&) const = default;
};

// What the read command answers.
struct SessionView {
    bool logged_out = false;
    std::string access_token;
    std::string refresh_token;
    std::optional<std::string> id_token;
    std::int64_t expires_at = 0;
    std::optional<std::string> org_id;
    std::string user_key;  // the identity key, never the stored "userKey"
    std::vector<std::string> scopes;
    std::string updated_by;
    std::int64_t updated_at = 0;

    bool operator==(const SessionView&) const = default;
};

// The state a writer expects to find before its write.
struct SessionWriteGuard {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> user_key;
    std::optional<std::int64_t> updated_at;

    bool operator==(const SessionWriteGuard&) const = default;
};

// The session file text: one member per line, two-space indent, LF, no
// trailing line feed; absent optional texts left out.
[[nodiscard]] std::string session_to_json(const Session& s);

// Reads a whole session file (object or ten-element array form).
[[nodiscard]] std::expected<Session, std::string> session_from_json(std::string_view text);

// Compact JSON of the read command's answer.
[[nodiscard]] std::string session_view_to_json(const SessionView& v);

// Reads the "expectedSession" argument (an object or a four-element array).
[[nodiscard]] std::expected<SessionWriteGuard, std::string> write_guard_from_value(const json::Value& v);

}  // namespace dovrin
