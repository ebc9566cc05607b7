#include "session/store.h"

#include "base/try.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "text/utf8.h"

namespace dovrin {

namespace pf = dovrin::platform;

namespace {

SessionError io_error(const pf::OsError& e) { return SessionError{e.text()}; }

}  // namespace

fs::path session_runtime_dir() {
    if (auto dir = pf::environment_path("DOVRIN_SESSION_RUNTIME_DIR")) return *dir;
    return *dovrin_runtime_dir(WithoutProfile::UseWorkingDirectory);
}

fs::path session_file_path() { return session_runtime_dir() / session_file_name; }

fs::path session_side_path(const fs::path& session_path, std::string_view extension) {
    fs::path p = session_path;
    p.replace_extension(extension);
    return p;
}

SessionResult<Session> read_session_at(const fs::path& path) {
    auto text = pf::read_regular_file(path);
    if (!text) return std::unexpected(io_error(text.error()));
    if (!text::is_valid_utf8(*text)) return std::unexpected(SessionError{"stream did not contain valid UTF-8"});
    auto s = session_from_json(*text);
    if (!s) return std::unexpected(SessionError{s.error()});
    return std::move(*s);
}

namespace {

// Whether `next` may replace `stored`: an older or equal expiry never
// replaces a session of the same identity, except that the same tokens may
// be written again when the expiry did not move back.
bool fresh_enough(const Session& stored, const Session& next) {
    if (identity_key(stored) != identity_key(next)) return true;
    bool same_tokens = stored.access_token == next.access_token && stored.refresh_token == next.refresh_token;
    return same_tokens ? stored.expires_at <= next.expires_at : stored.expires_at < next.expires_at;
}

// Creates the temporary file new, never through whatever stands at its name:
// the runtime folder may be shared, and a link or a loose-mode file planted
// there must neither receive the tokens nor end up as the session file. A
// stale one of that name is removed and the creation tried once more; the
// folder is created only when the first try shows it missing.
pf::Result<pf::File> create_temporary(const fs::path& tmp, unsigned mode) {
    auto create = [&] { return pf::open_for_write(tmp, pf::OpenMode::CreateNew, mode, pf::Links::Refuse); };
    auto file = create();
    if (!file && file.error().is_missing_folder() && tmp.has_parent_path()) {
        TRY(pf::create_directories(tmp.parent_path(), pf::owner_only_dir));
        file = create();
    }
    if (!file && file.error().is_already_exists()) {
        if (auto r = pf::remove_file(tmp); !r && !r.error().is_not_found()) return std::unexpected(r.error());
        file = create();
    }
    return file;
}

}  // namespace

pf::Result<void> replace_file_at(const fs::path& path, std::string_view text, unsigned mode) {
    fs::path tmp = session_side_path(path, "tmp." + std::to_string(pf::process_id()));
    auto file = TRY(create_temporary(tmp, mode));
    return pf::replace_file(path, text, pf::TemporaryFile{std::move(file), std::move(tmp)}, pf::Flush::no);
}

SessionResult<void> write_session_at(const fs::path& path, const Session& s) {
    auto stored = read_session_at(path);
    return write_session_at(path, s, stored ? std::optional<Session>(std::move(*stored)) : std::nullopt);
}

SessionResult<void> write_session_at(const fs::path& path, const Session& s, const std::optional<Session>& stored) {
    if (stored && !fresh_enough(*stored, s)) return {};
    // The file holds tokens: owner-only from its creation on.
    auto replaced = replace_file_at(path, session_to_json(s), pf::owner_only_file);
    if (!replaced) return std::unexpected(io_error(replaced.error()));
    return {};
}

SessionResult<void> remove_file_if_exists(const fs::path& path) {
    auto r = pf::remove_file(path);
    if (!r && !r.error().is_not_found()) return std::unexpected(io_error(r.error()));
    return {};
}

std::optional<Session> load_session() {
    auto s = read_session_at(session_file_path());
    if (!s) return std::nullopt;
    return std::move(*s);
}

SessionResult<void> save_session(const Session& s) { return write_session_at(session_file_path(), s); }

SessionResult<void> save_session(const Session& s, const std::optional<Session>& stored) {
    return write_session_at(session_file_path(), s, stored);
}

SessionResult<void> clear_session() { return remove_file_if_exists(session_file_path()); }

std::string identity_key(const Session& s) {
    if (s.user_key && !s.user_key->empty()) return *s.user_key;
    if (s.org_id && !s.org_id->empty()) return ":" + *s.org_id;
    return "__legacy__";
}

std::int64_t now_ms() { return pf::wall_clock_ms(); }

}  // namespace dovrin
