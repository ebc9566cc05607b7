#include "commands/invoke_handler.h"

#include "commands/command_args.h"
#include "session/commands.h"
#include "session/record.h"

namespace dovrin {

namespace {

using json::Presence;

// A field of the write's session, by the argument key that names it.
template <auto Member>
constexpr json::Field<WriteSessionArgs> session_field(std::string_view key, Presence presence) {
    return {key, presence, [](json::Source& source, WriteSessionArgs& args) { return source.read(args.session.*Member); }};
}

// Absent and null both mean no guard.
json::Status read_guard(json::Source& source, WriteSessionArgs& args) {
    json::Value value;
    if (auto read = source.read(value); !read) return read;
    if (value.is_null()) return {};
    auto guard = write_guard_from_value(value);
    if (!guard) return std::unexpected(json::data_error(guard.error()));
    args.expected_session = std::move(*guard);
    return {};
}

// The arguments of write_session_credential, read in this order.
constexpr json::Field<WriteSessionArgs> write_session_fields[] = {
    session_field<&Session::access_token>("accessToken", Presence::Required),
    session_field<&Session::refresh_token>("refreshToken", Presence::Required),
    session_field<&Session::id_token>("idToken", Presence::Optional),
    session_field<&Session::expires_at>("expiresAt", Presence::Required),
    session_field<&Session::org_id>("orgId", Presence::Optional),
    session_field<&Session::user_key>("userKey", Presence::Optional),
    session_field<&Session::scopes>("scopes", Presence::Required),
    session_field<&Session::updated_by>("updatedBy", Presence::Required),
    {"expectedSession", Presence::Optional, read_guard},
};
constexpr json::Record<WriteSessionArgs> write_session_record{"WriteSessionArgs", write_session_fields};

struct SetTokenArgs {
    std::string token;
    std::string api_base;
    std::optional<std::string> org_id;
};

constexpr json::Field<SetTokenArgs> set_token_fields[] = {
    json::field<&SetTokenArgs::token>("token", Presence::Required),
    json::field<&SetTokenArgs::api_base>("apiBase", Presence::Required),
    json::field<&SetTokenArgs::org_id>("orgId", Presence::Optional),
};
constexpr json::Record<SetTokenArgs> set_token_record{"SetTokenArgs", set_token_fields};

CommandAnswer done(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return std::string("null");
}

CommandAnswer write_session(const CommandArgs& args) {
    auto write = args.record(write_session_record);
    if (!write) return std::unexpected(write.error());
    return done(write_session_credential(std::move(*write)));
}

CommandAnswer set_token(const CommandArgs& args, const CommandState& state) {
    auto set = args.record(set_token_record);
    if (!set) return std::unexpected(set.error());
    return done(set_daemon_user_token(state.auth, std::move(set->token), std::move(set->api_base),
                                      std::move(set->org_id)));
}

}  // namespace

std::optional<CommandAnswer> invoke_handler(const CommandCall& call, const CommandState& state) {
    const std::string& name = call.name;
    const CommandArgs args(name, call.payload);
    if (name == "read_session_credential") {
        auto view = read_session_credential();
        return CommandAnswer(view ? session_view_to_json(*view) : std::string("null"));
    }
    if (name == "write_session_credential") return write_session(args);
    if (name == "clear_session_credential") return done(clear_session_credential());
    if (name == "set_daemon_user_token") return set_token(args, state);
    return std::nullopt;
}

}  // namespace dovrin
