#include "session/commands.h"

#include "json/value.h"
#include "json/writer.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "session/lock.h"
#include "session/store.h"

namespace dovrin {

namespace pf = dovrin::platform;

namespace {

fs::path logout_marker_path() { return session_side_path(session_file_path(), "logout"); }
fs::path audit_log_path() { return session_side_path(session_file_path(), "audit.jsonl"); }

SessionView view_of(const Session& s) {
    return SessionView{false,       s.access_token, s.refresh_token, s.id_token,   s.expires_at,
                       s.org_id,    identity_key(s), s.scopes,       s.updated_by, s.updated_at};
}

SessionView logout_view() {
    return SessionView{true, "", "", std::nullopt, 0, std::nullopt, "", {}, "logout", 0};
}

// The first mismatch between the guard and what is stored, tested in the
// order accessToken, refreshToken, identity key, updatedAt.
bool guard_matches(const SessionWriteGuard& g, const std::optional<Session>& stored) {
    if (!stored) {
        bool empty = !g.access_token && !g.refresh_token && !g.user_key && !g.updated_at;
        return empty && !pf::entry_exists(logout_marker_path());
    }
    return g.access_token == stored->access_token && g.refresh_token == stored->refresh_token &&
           g.user_key == identity_key(*stored) && g.updated_at == stored->updated_at;
}

void append_audit_line() {
    json::Object line;
    line["at"] = json::Value(now_ms());
    line["event"] = json::Value("explicit_logout");
    line["pid"] = json::Value(static_cast<std::uint64_t>(pf::process_id()));
    line["process"] = json::Value(pf::executable_name());
    std::string text = json::write_compact(json::Value(std::move(line))) + "\n";
    // Best effort: a lost audit line does not undo the logout. The line goes
    // in whole or not at all, so that a failure cannot glue a fragment to
    // the next logout's line; a link at the log's name is not followed.
    if (auto file = pf::open_for_write(audit_log_path(), pf::OpenMode::Append, pf::default_file, pf::Links::Refuse))
        (void)file->append_whole(text);
}

}  // namespace

std::optional<SessionView> read_session_credential() {
    if (auto s = load_session()) return view_of(*s);
    if (pf::entry_exists(logout_marker_path())) return logout_view();
    return std::nullopt;
}

std::expected<void, std::string> write_session_credential(WriteSessionArgs args) {
    Session next = std::move(args.session);
    next.version = 1;
    next.updated_at = now_ms();
    auto lock = lock_session(session_lock_timeout_ms);
    if (!lock) return std::unexpected(std::string(lock_busy_text));
    // One reading under the lock serves the guard and the freshness check.
    const auto stored = load_session();
    if (args.expected_session && !guard_matches(*args.expected_session, stored))
        return std::unexpected(std::string(session_changed_text));
    if (auto r = save_session(next, stored); !r) return std::unexpected(r.error().display());
    (void)remove_file_if_exists(logout_marker_path());
    return {};
}

std::expected<void, std::string> clear_session_credential() {
    auto lock = lock_session(session_lock_timeout_ms);
    if (!lock) return std::unexpected(std::string(lock_busy_text));
    // Through a temporary file and a rename: a marker that cannot be written
    // whole (full disk) must not appear at all, since its mere existence
    // turns every later reading into the logout view. Its failure shows the
    // system's text alone.
    if (auto r = replace_file_at(logout_marker_path(), std::to_string(now_ms()), pf::default_file); !r)
        return std::unexpected(r.error().text());
    if (auto r = clear_session(); !r) return std::unexpected(r.error().display());
    append_audit_line();
    return {};
}

std::optional<SessionChange> session_diff(const std::optional<Session>& previous,
                                          const std::optional<Session>& current) {
    if (!previous && !current) return std::nullopt;
    if (!previous) return SessionChange{identity_key(*current), true};
    if (!current) return SessionChange{std::nullopt, true};
    auto id = identity_key(*current);
    if (identity_key(*previous) != id) return SessionChange{id, true};
    const Session& a = *previous;
    const Session& b = *current;
    bool same = a.access_token == b.access_token && a.refresh_token == b.refresh_token &&
                a.id_token == b.id_token && a.expires_at == b.expires_at && a.org_id == b.org_id &&
                a.scopes == b.scopes;
    if (same) return std::nullopt;
    return SessionChange{id, false};
}

}  // namespace dovrin
