#include "session/record.h"

namespace dovrin {

namespace {

using json::Presence;

constexpr json::Field<Session> session_fields[] = {
    json::field<&Session::version>("version", Presence::Required),
    json::field<&Session::access_token>("accessToken", Presence::Required),
    json::field<&Session::refresh_token>("refreshToken", Presence::Required),
    json::field<&Session::id_token>("idToken", Presence::Defaulted),
    json::field<&Session::expires_at>("expiresAt", Presence::Required),
    json::field<&Session::org_id>("orgId", Presence::Defaulted),
    json::field<&Session::user_key>("userKey", Presence::Defaulted),
    json::field<&Session::scopes>("scopes", Presence::Defaulted),
    json::field<&Session::updated_at>("updatedAt", Presence::Required),
    json::field<&Session::updated_by>("updatedBy", Presence::Required),
};
constexpr json::Record<Session> session_record{"Session", session_fields};

constexpr json::Field<SessionWriteGuard> guard_fields[] = {
    json::field<&SessionWriteGuard::access_token>("accessToken", Presence::Optional),
    json::field<&SessionWriteGuard::refresh_token>("refreshToken", Presence::Optional),
    json::field<&SessionWriteGuard::user_key>("userKey", Presence::Optional),
    json::field<&SessionWriteGuard::updated_at>("updatedAt", Presence::Optional),
};
constexpr json::Record<SessionWriteGuard> guard_record{"SessionWriteGuard", guard_fields};

// A member's line up to its value: LF, two spaces, the key, ": ".
void member(std::string& out, std::string_view key) {
    out += "\n  ";
    json::append_string(out, key);
    out += ": ";
}

}  // namespace

std::string session_to_json(const Session& s) {
    std::string out;
    out.reserve(128);
    out += '{';
    auto text = [&](std::string_view key, const std::string& v) {
        member(out, key);
        json::append_string(out, v);
        out += ',';
    };
    auto number = [&](std::string_view key, auto v, bool last = false) {
        member(out, key);
        out += std::to_string(v);
        if (!last) out += ',';
    };
    number("version", s.version);
    text("accessToken", s.access_token);
    text("refreshToken", s.refresh_token);
    if (s.id_token) text("idToken", *s.id_token);
    number("expiresAt", s.expires_at);
    if (s.org_id) text("orgId", *s.org_id);
    if (s.user_key) text("userKey", *s.user_key);
    member(out, "scopes");
    if (s.scopes.empty()) {
        out += "[]";
    } else {
        out += '[';
        for (std::size_t i = 0; i < s.scopes.size(); ++i) {
            out += "\n    ";
            json::append_string(out, s.scopes[i]);
            if (i + 1 < s.scopes.size()) out += ',';
        }
        out += "\n  ]";
    }
    out += ',';
    number("updatedAt", s.updated_at);
    member(out, "updatedBy");
    json::append_string(out, s.updated_by);
    out += "\n}";
    return out;
}

std::expected<Session, std::string> session_from_json(std::string_view text) {
    auto s = json::read_record(text, session_record);
    if (!s) return std::unexpected(s.error().text());
    return std::move(*s);
}

std::string session_view_to_json(const SessionView& v) {
    std::string out = "{\"loggedOut\":";
    out += v.logged_out ? "true" : "false";
    auto text = [&](std::string_view key, const std::string& value) {
        out += ',';
        json::append_string(out, key);
        out += ':';
        json::append_string(out, value);
    };
    auto opt_text = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) return text(key, *value);
        out += ',';
        json::append_string(out, key);
        out += ":null";
    };
    auto number = [&](std::string_view key, std::int64_t value) {
        out += ',';
        json::append_string(out, key);
        out += ':' + std::to_string(value);
    };
    text("accessToken", v.access_token);
    text("refreshToken", v.refresh_token);
    opt_text("idToken", v.id_token);
    number("expiresAt", v.expires_at);
    opt_text("orgId", v.org_id);
    text("userKey", v.user_key);
    out += ",\"scopes\":[";
    for (std::size_t i = 0; i < v.scopes.size(); ++i) {
        if (i) out += ',';
        json::append_string(out, v.scopes[i]);
    }
    out += ']';
    text("updatedBy", v.updated_by);
    number("updatedAt", v.updated_at);
    out += '}';
    return out;
}

std::expected<SessionWriteGuard, std::string> write_guard_from_value(const json::Value& v) {
    auto g = json::read_record(v, guard_record);
    if (!g) return std::unexpected(g.error().text());
    return std::move(*g);
}

}  // namespace dovrin
