#include "commands/invoke_handler.h"

#include "json/reader.h"
#include "session/store.h"
#include "session/test_support.h"

namespace dovrin {
namespace {

class CommandTable : public test::SessionDirTest {
protected:
    std::optional<CommandAnswer> call(std::string name, std::string_view payload_json) {
        auto v = json::parse(payload_json);
        EXPECT_TRUE(v) << payload_json;
        return invoke_handler(CommandCall{std::move(name), *v}, state);
    }
    CommandState state{new_daemon_auth()};
};

constexpr const char* good_write =
    R"({"accessToken":"a","refreshToken":"r","expiresAt":5,"scopes":["s"],"updatedBy":"localhost"})";

std::string write_with(std::string_view member) {
    std::string s = good_write;
    s.insert(s.size() - 1, std::string(",") + std::string(member));
    return s;
}

TEST_F(CommandTable, UnknownNamesAreNotHandled) {
    for (const char* name : {"Read_session_credential", "read_session_credential ", "get_velmora_status", ""})
        EXPECT_FALSE(call(name, "{}").has_value()) << name;
    EXPECT_EQ(command_not_found("get_velmora_status"), "Command get_velmora_status not found");
}

TEST_F(CommandTable, ArgumentRejections) {
    const std::string prefix = "invalid args `";
    struct Case {
        std::string payload;
        std::string rejection;
    } cases[] = {
        {R"({"accessToken":5})",
         "invalid args `accessToken` for command `write_session_credential`: invalid type: integer `5`, expected a string"},
        {R"({"AccessToken":"a"})",
         "invalid args `accessToken` for command `write_session_credential`: command write_session_credential missing required key accessToken"},
        {"[1,2]",
         "invalid args `accessToken` for command `write_session_credential`: command write_session_credential missing required key accessToken"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":5,"updatedBy":"u"})",
         "invalid args `scopes` for command `write_session_credential`: command write_session_credential missing required key scopes"},
        {write_with(R"("idToken":5)"),
         "invalid args `idToken` for command `write_session_credential`: invalid type: integer `5`, expected a string"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":1.0,"scopes":[],"updatedBy":""})",
         "invalid args `expiresAt` for command `write_session_credential`: invalid type: floating point `1.0`, expected i64"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":1e3,"scopes":[],"updatedBy":""})",
         "invalid args `expiresAt` for command `write_session_credential`: invalid type: floating point `1000.0`, expected i64"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":-0,"scopes":[],"updatedBy":""})",
         "invalid args `expiresAt` for command `write_session_credential`: invalid type: floating point `-0.0`, expected i64"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":9223372036854775808,"scopes":[],"updatedBy":""})",
         "invalid args `expiresAt` for command `write_session_credential`: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":"5","scopes":[],"updatedBy":""})",
         "invalid args `expiresAt` for command `write_session_credential`: invalid type: string \"5\", expected i64"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":5,"scopes":["a",1],"updatedBy":""})",
         "invalid args `scopes` for command `write_session_credential`: invalid type: integer `1`, expected a string"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":5,"scopes":"a","updatedBy":""})",
         "invalid args `scopes` for command `write_session_credential`: invalid type: string \"a\", expected a sequence"},
        {R"({"accessToken":"a","refreshToken":"r","expiresAt":5,"scopes":[],"updatedBy":null})",
         "invalid args `updatedBy` for command `write_session_credential`: invalid type: null, expected a string"},
        {write_with(R"("expectedSession":true)"),
         "invalid args `expectedSession` for command `write_session_credential`: invalid type: boolean `true`, expected struct SessionWriteGuard"},
        {write_with(R"("expectedSession":[null,null,null])"),
         "invalid args `expectedSession` for command `write_session_credential`: invalid length 3, expected struct SessionWriteGuard with 4 elements"},
    };
    for (const auto& c : cases) {
        auto answer = call("write_session_credential", c.payload);
        ASSERT_TRUE(answer) << c.payload;
        ASSERT_FALSE(*answer) << c.payload;
        EXPECT_EQ(answer->error(), c.rejection) << c.payload;
    }
    EXPECT_FALSE(exists("dovrin-session.json"));
    EXPECT_FALSE(exists("dovrin-session.lock"));  // no body ran
}

TEST_F(CommandTable, RawPayloads) {
    CommandCall raw{"write_session_credential", RawArgs{0x01, 0x02}};
    EXPECT_EQ(invoke_handler(raw, state)->error(),
              "invalid args `accessToken` for command `write_session_credential`: command write_session_credential "
              "expected a value for key accessToken but the IPC call used a bytes payload");
    raw.name = "read_session_credential";
    EXPECT_EQ(invoke_handler(raw, state)->value(), "null");
    raw.name = "set_daemon_user_token";
    EXPECT_EQ(invoke_handler(raw, state)->error(),
              "invalid args `token` for command `set_daemon_user_token`: command set_daemon_user_token "
              "expected a value for key token but the IPC call used a bytes payload");
}

TEST_F(CommandTable, SessionRoundTrip) {
    EXPECT_EQ(call("read_session_credential", "null")->value(), "null");
    EXPECT_EQ(call("write_session_credential", write_with(R"("idToken":null,"expectedSession":null)"))->value(),
              "null");
    auto stored = load_session();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->id_token, std::nullopt);
    EXPECT_EQ(stored->updated_by, "localhost");
    auto read = call("read_session_credential", R"({"extra":1})")->value();
    EXPECT_EQ(read, R"({"loggedOut":false,"accessToken":"a","refreshToken":"r","idToken":null,"expiresAt":5,)"
                    R"("orgId":null,"userKey":"__legacy__","scopes":["s"],"updatedBy":"localhost","updatedAt":)" +
                        std::to_string(stored->updated_at) + "}");
    EXPECT_EQ(call("clear_session_credential", "[1]")->value(), "null");
    EXPECT_TRUE(json::parse(call("read_session_credential", "{}")->value())->find("loggedOut")->as_bool());
    // An empty guard after a logout is a changed session.
    EXPECT_EQ(call("write_session_credential", write_with(R"("expectedSession":{})"))->error(), "session changed");
}

TEST_F(CommandTable, DaemonToken) {
    EXPECT_EQ(call("set_daemon_user_token", R"({"token":"t","apiBase":"http://h","orgId":"o"})")->value(), "null");
    EXPECT_EQ(state.auth.read().value(), (UserToken{"t", "http://h", "o"}));
    EXPECT_EQ(call("set_daemon_user_token", R"({"token":"t2","apiBase":""})")->value(), "null");
    EXPECT_EQ(state.auth.read().value(), (UserToken{"t2", "", std::nullopt}));
    EXPECT_EQ(call("set_daemon_user_token", R"({"token":"","apiBase":"x"})")->value(), "null");
    EXPECT_EQ(state.auth.read().value(), std::nullopt);
    EXPECT_EQ(call("set_daemon_user_token", R"({"apiBase":"x"})")->error(),
              "invalid args `token` for command `set_daemon_user_token`: command set_daemon_user_token missing "
              "required key token");
}

}  // namespace
}  // namespace dovrin
