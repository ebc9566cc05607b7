#include "commands/invoke_handler.h"

#include "json/convert.h"
#include "session/commands.h"
#include "session/record.h"

namespace dovrin {

namespace {

// Takes arguments out of the payload by key, one after another; the first
// failure names the key and the command.
class Args {
public:
    Args(std::string_view command, const CommandPayload& payload) : command_(command), payload_(payload) {}

    template <class T>
    std::expected<T, std::string> required(std::string_view key) const {
        if (auto raw = raw_payload(key)) return std::unexpected(*raw);
        const json::Value* member = payload_.json.find(key);
        if (!member)
            return std::unexpected(fail(key, "command " + std::string(command_) + " missing required key " +
                                                 std::string(key)));
        T out{};
        if (auto r = json::from_value(*member, out); !r) return std::unexpected(fail(key, r.error().text()));
        return out;
    }

    // Absent and null both give none; anything else goes through `read`.
    template <class T, class Read>
    std::expected<std::optional<T>, std::string> optional(std::string_view key, Read read) const {
        if (auto raw = raw_payload(key)) return std::unexpected(*raw);
        const json::Value* member = payload_.json.find(key);
        if (!member || member->is_null()) return std::optional<T>();
        auto v = read(*member);
        if (!v) return std::unexpected(fail(key, v.error()));
        return std::optional<T>(std::move(*v));
    }

    std::expected<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
        return optional<std::string>(key, [](const json::Value& v) -> std::expected<std::string, std::string> {
            std::string out;
            if (auto r = json::from_value(v, out); !r) return std::unexpected(r.error().text());
            return out;
        });
    }

private:
    std::string fail(std::string_view key, const std::string& detail) const {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + detail;
    }
    std::optional<std::string> raw_payload(std::string_view key) const {
        if (payload_.kind != CommandPayload::Kind::Raw) return std::nullopt;
        return fail(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                             " but the IPC call used a bytes payload");
    }

    std::string_view command_;
    const CommandPayload& payload_;
};

// Unwraps one argument or returns the rejection from the enclosing function.
#define TRY_ARG(var, expr)                                  \
    auto var##_arg = (expr);                                \
    if (!var##_arg) return std::unexpected(var##_arg.error()); \
    auto var = std::move(*var##_arg)

CommandAnswer done(std::expected<void, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return std::string("null");
}

CommandAnswer write_session(const Args& args) {
    TRY_ARG(access_token, args.required<std::string>("accessToken"));
    TRY_ARG(refresh_token, args.required<std::string>("refreshToken"));
    TRY_ARG(id_token, args.optional_text("idToken"));
    TRY_ARG(expires_at, args.required<std::int64_t>("expiresAt"));
    TRY_ARG(org_id, args.optional_text("orgId"));
    TRY_ARG(user_key, args.optional_text("userKey"));
    TRY_ARG(scopes, args.required<std::vector<std::string>>("scopes"));
    TRY_ARG(updated_by, args.required<std::string>("updatedBy"));
    TRY_ARG(expected, args.optional<SessionWriteGuard>("expectedSession", write_guard_from_value));
    return done(write_session_credential(WriteSessionArgs{
        std::move(access_token), std::move(refresh_token), std::move(id_token), expires_at, std::move(org_id),
        std::move(user_key), std::move(scopes), std::move(updated_by), std::move(expected)}));
}

CommandAnswer set_token(const Args& args, const CommandState& state) {
    TRY_ARG(token, args.required<std::string>("token"));
    TRY_ARG(api_base, args.required<std::string>("apiBase"));
    TRY_ARG(org_id, args.optional_text("orgId"));
    return done(set_daemon_user_token(state.auth, std::move(token), std::move(api_base), std::move(org_id)));
}

#undef TRY_ARG

}  // namespace

std::optional<CommandAnswer> invoke_handler(const CommandCall& call, const CommandState& state) {
    const std::string& name = call.name;
    Args args(name, call.payload);
    if (name == "read_session_credential") {
        auto view = read_session_credential();
        return CommandAnswer(view ? session_view_to_json(*view) : std::string("null"));
    }
    if (name == "write_session_credential") return write_session(args);
    if (name == "clear_session_credential") return done(clear_session_credential());
    if (name == "set_daemon_user_token") return set_token(args, state);
    return std::nullopt;
}

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace dovrin
