#include "session_watch/session_watch.h"

#include "session/test_env.h"
#include "session_watch/watch_fixture.h"

#include <thread>

namespace dovrin {
namespace {

using test::sample_session;

TEST_F(SessionWatcher, ReadingsAndTheirEvents) {
    using V = std::vector<std::string>;
    const V both_u1 = {"dovrin-session-changed null", "dovrin-identity-changed \"u1:o1\""};
    const V logout = {"dovrin-session-changed null", "dovrin-identity-changed null"};
    EXPECT_EQ(step(), V{});  // nothing before or after

    store(sample_session());
    EXPECT_EQ(step(), both_u1);

    Session restamped = sample_session();
    restamped.updated_at = 99;
    restamped.updated_by = "other";
    store(restamped);
    EXPECT_EQ(step(), V{});  // only the stamps changed

    store(sample_session("a2", 2000));
    EXPECT_EQ(step(), V{"dovrin-session-changed null"});  // refreshed tokens, same account

    store(sample_session("other", 5000));
    store(sample_session("a2", 2000));
    EXPECT_EQ(step(), V{});  // replaced and restored between two readings

    put("dovrin-session.json", "{broken");
    EXPECT_EQ(step(), logout);  // unreadable counts as no session
    store(sample_session("a2", 2000));
    EXPECT_EQ(step(), both_u1);

    std::filesystem::remove(file("dovrin-session.json"));
    EXPECT_EQ(step(), logout);

    Session org_only = sample_session();
    org_only.user_key.reset();
    store(org_only);
    EXPECT_EQ(step(), (V{"dovrin-session-changed null", "dovrin-identity-changed \":o1\""}));
    Session legacy = org_only;
    legacy.org_id.reset();
    store(legacy);
    EXPECT_EQ(step(), (V{"dovrin-session-changed null", "dovrin-identity-changed \"__legacy__\""}));
}

TEST_F(SessionWatcher, ThreadReportsChangesButNotTheFirstReading) {
    store(sample_session());
    // The thread is detached and outlives the test: it gets its own recorder.
    auto shared = std::make_shared<Recorder>();
    spawn_session_watcher(0, 50'000'000, [shared](const std::string& name, const json::Value& payload) {
        shared->emitter()(name, payload);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(shared->take().empty());  // a session stored at start gives nothing

    EXPECT_TRUE(test::has_thread_named(session_watch_thread_name));

    store(sample_session("a3", 3000));
    std::unique_lock lock(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !shared->events.empty(); }));
    EXPECT_EQ(shared->events, (std::vector<std::string>{"dovrin-session-changed null"}));
}

}  // namespace
}  // namespace dovrin
