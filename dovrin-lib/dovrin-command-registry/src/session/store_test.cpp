#include "session/store.h"

#include "platform/system.h"
#include "test_support.h"

namespace dovrin {
namespace {

using test::SessionDirTest;
using test::sample_session;

class SessionStore : public SessionDirTest {};

TEST_F(SessionStore, RuntimeDirectoryResolution) {
    EXPECT_EQ(session_runtime_dir(), dir);
    {
        test::ScopedEnv empty{"DOVRIN_SESSION_RUNTIME_DIR", ""};
        EXPECT_EQ(session_file_path(), "dovrin-session.json");
    }
    test::ScopedEnv unset{"DOVRIN_SESSION_RUNTIME_DIR", std::nullopt};
    EXPECT_EQ(session_runtime_dir(), test::profile_runtime_dir(root / "home"));
}

TEST_F(SessionStore, EmptyRuntimeDirWritesInTheWorkingDirectory) {
    test::ScopedEnv empty{"DOVRIN_SESSION_RUNTIME_DIR", ""};
    auto cwd = std::filesystem::current_path();
    std::filesystem::create_directories(root / "work");
    std::filesystem::current_path(root / "work");
    ASSERT_TRUE(save_session(sample_session()));
    EXPECT_TRUE(std::filesystem::exists(root / "work" / "dovrin-session.json"));
    EXPECT_EQ(load_session(), sample_session());
    std::filesystem::current_path(cwd);
}

TEST_F(SessionStore, SaveCreatesOwnerOnlyFilesAndReadsBack) {
    ASSERT_TRUE(save_session(sample_session()));
    // Windows keeps no mode bits: the files take the folder's rights.
    if (test::mode_bits(dir)) {
        EXPECT_EQ(test::mode_bits(dir), 0700u);
        EXPECT_EQ(test::mode_bits(file("dovrin-session.json")), 0600u);
    }
    EXPECT_EQ(load_session(), sample_session());
    EXPECT_FALSE(exists("dovrin-session.tmp." + std::to_string(platform::process_id())));
}

TEST_F(SessionStore, FreshnessGuard) {
    struct Case {
        const char* what;
        Session next;
        bool written;
    };
    auto same = [](auto change) {
        Session s = sample_session();
        change(s);
        s.updated_by = "changed";
        return s;
    };
    Case cases[] = {
        {"new tokens, same expiry", same([](Session& s) { s.access_token = "a2"; }), false},
        {"same tokens, same expiry", same([](Session&) {}), true},
        {"same tokens, earlier expiry", same([](Session& s) { s.expires_at = 999; }), false},
        {"new tokens, later by 1 ms", same([](Session& s) { s.refresh_token = "r2"; s.expires_at = 1001; }), true},
        {"other identity, earlier expiry", same([](Session& s) { s.user_key = "u2"; s.expires_at = 1; }), true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(write_session_at(file("dovrin-session.json"), sample_session()));
        // Same identity, same tokens, same expiry: the baseline write always lands.
        ASSERT_EQ(load_session(), sample_session());
        ASSERT_TRUE(save_session(c.next)) << c.what;
        EXPECT_EQ(load_session() == c.next, c.written) << c.what;
        ASSERT_TRUE(clear_session());
    }
}

TEST_F(SessionStore, GuardComparesIdentityKeysNotStoredUserKeys) {
    Session stored = sample_session();
    stored.user_key.reset();
    ASSERT_TRUE(save_session(stored));
    Session next = sample_session("a2", 1000);
    next.user_key = ":o1";  // same identity as orgId "o1" alone
    ASSERT_TRUE(save_session(next));
    EXPECT_EQ(load_session(), stored);
}

TEST_F(SessionStore, UnreadableStoredFileIsReplacedWhole) {
    for (std::string bad : {"{not json", "\xff\xfe", "null", ""}) {
        put("dovrin-session.json", bad);
        EXPECT_EQ(load_session(), std::nullopt);
        ASSERT_TRUE(save_session(sample_session()));
        EXPECT_EQ(get("dovrin-session.json"), session_to_json(sample_session()));
    }
}

TEST_F(SessionStore, ReadErrorsCarryTheSystemText) {
    auto r = read_session_at(file("dovrin-session.json"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "session io: " + test::os_text(test::Failure::MissingFolder));
    put("dovrin-session.json", "\xff");
    EXPECT_EQ(read_session_at(file("dovrin-session.json")).error().text, "stream did not contain valid UTF-8");
}

TEST_F(SessionStore, WriteFailureKeepsThePreviousFile) {
    ASSERT_TRUE(save_session(sample_session()));
    // A folder where the temporary file would go makes the write fail.
    std::filesystem::create_directories(file("dovrin-session.tmp." + std::to_string(platform::process_id())));
    auto r = save_session(sample_session("a2", 2000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "session io: " + test::os_text(test::Failure::FolderInTheWay));
    EXPECT_EQ(load_session(), sample_session());
}

TEST_F(SessionStore, ClearIsIdempotent) {
    EXPECT_TRUE(clear_session());
    ASSERT_TRUE(save_session(sample_session()));
    EXPECT_TRUE(clear_session());
    EXPECT_TRUE(clear_session());
    EXPECT_FALSE(exists("dovrin-session.json"));
}

TEST(IdentityKey, Table) {
    struct Case {
        std::optional<std::string> user_key, org_id;
        const char* key;
    } cases[] = {
        {"u1", "o1", "u1"},
        {"", "o1", ":o1"},
        {std::nullopt, "o1", ":o1"},
        {std::nullopt, std::nullopt, "__legacy__"},
        {"", "", "__legacy__"},
        {" ", std::nullopt, " "},
    };
    for (const auto& c : cases) {
        Session s;
        s.user_key = c.user_key;
        s.org_id = c.org_id;
        EXPECT_EQ(identity_key(s), c.key);
    }
}

TEST(Clock, NowIsMillisecondsSinceTheEpoch) {
    auto t = now_ms();
    EXPECT_GT(t, 1'700'000'000'000);
    EXPECT_LT(t, 4'000'000'000'000);
}

}  // namespace
}  // namespace dovrin
