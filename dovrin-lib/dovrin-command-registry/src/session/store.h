#pragma once
// The session files: where they live, reading, replacing and removing the
// one stored session, the identity key and the clock. Nothing here locks;
// writers hold the session lock around these calls.

#include "platform/fs.h"
#include "session/record.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace dovrin {

namespace fs = std::filesystem;

inline constexpr std::string_view session_file_name = "dovrin-session.json";
inline constexpr std::string_view lock_file_name = "dovrin-session.lock";

// A failed operation on the session file. `text` is the system's error text
// (or the reader's message for a file that holds no session); display() is
// the one form in which it reaches the page: "session io: {text}".
struct SessionError {
    std::string text;
    [[nodiscard]] std::string display() const { return "session io: " + text; }
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

// $DOVRIN_SESSION_RUNTIME_DIR when set (even empty), else ".dovrin/runtime"
// in the profile folder, else the same under the working directory.
[[nodiscard]] fs::path session_runtime_dir();

[[nodiscard]] fs::path session_file_path();
// The side files, named from the session file: "dovrin-session.<ext>".
[[nodiscard]] fs::path session_side_path(const fs::path& session_path, std::string_view extension);

// Only a regular file is read, whole; a FIFO, a device or a folder there is
// an error at once, never a wait.
[[nodiscard]] SessionResult<Session> read_session_at(const fs::path& path);
// Applies the freshness guard against what `path` holds, then replaces the
// file through a temporary file and a rename.
[[nodiscard]] SessionResult<void> write_session_at(const fs::path& path, const Session& s);
// The same against `stored`, the reading of `path` that the caller took
// under the same hold of the lock (none: no session could be read).
[[nodiscard]] SessionResult<void> write_session_at(const fs::path& path, const Session& s,
                                                   const std::optional<Session>& stored);
// Puts `text` in place of `path` whole or not at all: it is written into the
// store's temporary file ("dovrin-session.tmp.<pid>" beside `path`), created
// new with `mode`, which is then renamed onto `path`. The folder is created
// when missing. On failure the temporary file is gone and `path` unchanged.
// The error is the system's own, not a SessionError: files other than the
// session file (the logout marker) are replaced this way too, and their
// failures are shown without the session file's prefix.
[[nodiscard]] platform::Result<void> replace_file_at(const fs::path& path, std::string_view text, unsigned mode);
[[nodiscard]] SessionResult<void> remove_file_if_exists(const fs::path& path);

[[nodiscard]] std::optional<Session> load_session();
[[nodiscard]] SessionResult<void> save_session(const Session& s);
[[nodiscard]] SessionResult<void> save_session(const Session& s, const std::optional<Session>& stored);
[[nodiscard]] SessionResult<void> clear_session();

// "userKey" when not empty, else ":" + "orgId" when not empty, else "__legacy__".
[[nodiscard]] std::string identity_key(const Session& s);

// Milliseconds since 1970-01-01 UTC; 0 for a clock before that.
[[nodiscard]] std::int64_t now_ms();

}  // namespace dovrin
