#include "session/commands.h"

#include "platform/system.h"
#include "test_support.h"

#include <algorithm>

namespace dovrin {
namespace {

using test::args_of;
using test::sample_session;

class SessionCommands : public test::SessionDirTest {
protected:
    static SessionWriteGuard guard_of(const SessionView& v) {
        return SessionWriteGuard{v.access_token, v.refresh_token, v.user_key, v.updated_at};
    }
};

TEST_F(SessionCommands, ReadAnswers) {
    EXPECT_EQ(read_session_credential(), std::nullopt);
    put("dovrin-session.logout", "123");
    auto logged_out = read_session_credential();
    ASSERT_TRUE(logged_out);
    EXPECT_EQ(session_view_to_json(*logged_out),
              R"({"loggedOut":true,"accessToken":"","refreshToken":"","idToken":null,"expiresAt":0,)"
              R"("orgId":null,"userKey":"","scopes":[],"updatedBy":"logout","updatedAt":0})");
    put("dovrin-session.json", "{broken");
    EXPECT_TRUE(read_session_credential()->logged_out);

    Session s = sample_session();
    s.user_key = "";
    put("dovrin-session.json", session_to_json(s));
    auto v = read_session_credential();
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->logged_out);
    EXPECT_EQ(v->user_key, ":o1");
    EXPECT_EQ(v->access_token, "a1");
    EXPECT_EQ(v->updated_at, 5);

    s.org_id.reset();
    put("dovrin-session.json", session_to_json(s));
    EXPECT_EQ(read_session_credential()->user_key, "__legacy__");
}

TEST_F(SessionCommands, LogoutWritesMarkerRemovesFileAndAppendsAuditLine) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    auto before = now_ms();
    ASSERT_TRUE(clear_session_credential());
    EXPECT_FALSE(exists("dovrin-session.json"));
    auto marker = std::stoll(get("dovrin-session.logout"));
    EXPECT_GE(marker, before);
    EXPECT_EQ(std::to_string(marker), get("dovrin-session.logout"));

    ASSERT_TRUE(clear_session_credential());  // nothing stored: still fine
    EXPECT_GE(std::stoll(get("dovrin-session.logout")), marker);
    auto audit = get("dovrin-session.audit.jsonl");
    ASSERT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2);
    auto first = audit.substr(0, audit.find('\n'));
    auto line = json::parse(first);
    ASSERT_TRUE(line);
    EXPECT_EQ(first, R"({"at":)" + std::to_string(line->find("at")->as_u64()) +
                         R"(,"event":"explicit_logout","pid":)" + std::to_string(platform::process_id()) +
                         R"(,"process":"session_test)" + std::string(platform::executable_suffix) + R"("})");
    EXPECT_GE(static_cast<std::int64_t>(line->find("at")->as_u64()), marker);
}

TEST_F(SessionCommands, LogoutSucceedsWithoutAuditFile) {
    std::filesystem::create_directories(file("dovrin-session.audit.jsonl"));
    EXPECT_TRUE(clear_session_credential());
    EXPECT_TRUE(exists("dovrin-session.logout"));
}

TEST_F(SessionCommands, LogoutMarkerFailureIsTheBareSystemText) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    std::filesystem::create_directories(file("dovrin-session.logout"));
    auto r = clear_session_credential();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), test::os_text(test::Failure::FolderInTheWay));
    EXPECT_TRUE(load_session().has_value());  // the session file stays
}

TEST_F(SessionCommands, WriteAfterLogoutStoresAndRemovesMarker) {
    ASSERT_TRUE(clear_session_credential());
    auto before = now_ms();
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    EXPECT_FALSE(exists("dovrin-session.logout"));
    auto stored = load_session();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 1u);
    EXPECT_GE(stored->updated_at, before);
    EXPECT_EQ(stored->user_key, "u1:o1");
}

TEST_F(SessionCommands, DeclinedWriteStillRemovesMarker) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    put("dovrin-session.logout", "1");
    auto older = args_of(sample_session("a2", 999));
    ASSERT_TRUE(write_session_credential(older));
    EXPECT_EQ(load_session()->access_token, "a1");
    EXPECT_FALSE(exists("dovrin-session.logout"));
}

TEST_F(SessionCommands, EmptyGuard) {
    auto args = args_of(sample_session());
    args.expected_session = SessionWriteGuard{};
    EXPECT_TRUE(write_session_credential(args));  // nothing stored, no marker
    EXPECT_EQ(write_session_credential(args).error(), "session changed");  // now one is stored
    ASSERT_TRUE(clear_session_credential());
    EXPECT_EQ(write_session_credential(args).error(), "session changed");  // marker exists
}

TEST_F(SessionCommands, GuardCopiedFromTheLastRead) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    auto seen = read_session_credential();
    ASSERT_TRUE(seen);
    auto mine = args_of(sample_session("a-mine", 2000));
    mine.expected_session = guard_of(*seen);
    ASSERT_TRUE(write_session_credential(mine));
    EXPECT_EQ(load_session()->access_token, "a-mine");

    // Another writer stores in between: the same guard no longer matches.
    auto theirs = args_of(sample_session("a-theirs", 3000));
    ASSERT_TRUE(write_session_credential(theirs));
    mine = args_of(sample_session("a-late", 4000));
    mine.expected_session = guard_of(*seen);
    EXPECT_EQ(write_session_credential(mine).error(), "session changed");
    EXPECT_EQ(load_session()->access_token, "a-theirs");
}

TEST_F(SessionCommands, GuardUserKeyIsComparedWithTheIdentityKey) {
    Session stored = sample_session();
    stored.user_key = "";
    put("dovrin-session.json", session_to_json(stored));
    auto args = args_of(sample_session("a2", 2000));
    args.expected_session = SessionWriteGuard{"a1", "r1", "", 5};
    EXPECT_EQ(write_session_credential(args).error(), "session changed");
    args.expected_session->user_key = ":o1";
    EXPECT_TRUE(write_session_credential(args));
}

TEST_F(SessionCommands, SaveFailureIsSessionIo) {
    std::filesystem::create_directories(file("dovrin-session.tmp." + std::to_string(platform::process_id())));
    auto r = write_session_credential(args_of(sample_session()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "session io: " + test::os_text(test::Failure::FolderInTheWay));
}

TEST(SessionDiff, Table) {
    Session a = sample_session();
    auto with = [&](auto change) {
        Session s = a;
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        std::optional<Session> prev, cur;
        std::optional<SessionChange> change;
    } cases[] = {
        {"nothing before or after", std::nullopt, std::nullopt, std::nullopt},
        {"appeared", std::nullopt, a, SessionChange{"u1:o1", true}},
        {"disappeared", a, std::nullopt, SessionChange{std::nullopt, true}},
        {"identity changed", a, with([](Session& s) { s.user_key = "u2"; }), SessionChange{"u2", true}},
        {"new access token", a, with([](Session& s) { s.access_token = "x"; }), SessionChange{"u1:o1", false}},
        {"new scopes", a, with([](Session& s) { s.scopes.push_back("y"); }), SessionChange{"u1:o1", false}},
        {"id token appeared", a, with([](Session& s) { s.id_token = "i"; }), SessionChange{"u1:o1", false}},
        {"only stamps", a, with([](Session& s) { s.updated_at = 9; s.updated_by = "z"; s.version = 3; }), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(session_diff(c.prev, c.cur), c.change) << c.what;
}

}  // namespace
}  // namespace dovrin
