#include "daemon/credential.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dovrin {
namespace {

TEST(DaemonCredential, StartsEmptyAndCopiesShareTheSlot) {
    auto auth = new_daemon_auth();
    auto copy = auth;
    EXPECT_EQ(auth.read().value(), std::nullopt);
    ASSERT_TRUE(set_daemon_user_token(copy, "t1", "http://h", "o1"));
    EXPECT_EQ(auth.read().value(), (UserToken{"t1", "http://h", "o1"}));
}

TEST(DaemonCredential, EveryCallReplacesTheWholeValue) {
    auto auth = new_daemon_auth();
    ASSERT_TRUE(set_daemon_user_token(auth, "t1", "b1", "o1"));
    ASSERT_TRUE(set_daemon_user_token(auth, "t2", "", std::nullopt));
    EXPECT_EQ(auth.read().value(), (UserToken{"t2", "", std::nullopt}));
    // A token of blanks is a token; only the empty one clears.
    ASSERT_TRUE(set_daemon_user_token(auth, " ", "b", std::nullopt));
    EXPECT_EQ(auth.read().value()->token, " ");
    ASSERT_TRUE(set_daemon_user_token(auth, "", "b3", "o3"));
    EXPECT_EQ(auth.read().value(), std::nullopt);
}

TEST(DaemonCredential, AFailedWriterPoisonsTheSlotForGood) {
    auto auth = new_daemon_auth();
    ASSERT_TRUE(set_daemon_user_token(auth, "t1", "b1", std::nullopt));
    EXPECT_THROW((void)auth.with_write_lock([](auto&) { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    auto set = set_daemon_user_token(auth, "t2", "b2", std::nullopt);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), "poisoned lock: another task failed inside");
    ASSERT_FALSE(auth.read());
    EXPECT_EQ(auth.read().error(), "poisoned lock: another task failed inside");
}

TEST(DaemonCredential, ReadersNeverSeeAHalfWrittenValue) {
    auto auth = new_daemon_auth();
    std::atomic<bool> stop = false;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            auto s = std::to_string(i);
            (void)set_daemon_user_token(auth, "t" + s, "b" + s, "o" + s);
        }
        stop = true;
    });
    while (!stop) {
        auto v = auth.read().value();
        if (v) {
            auto n = v->token.substr(1);
            EXPECT_EQ(v->api_base, "b" + n);
            EXPECT_EQ(v->org_id, "o" + n);
        }
    }
    writer.join();
}

}  // namespace
}  // namespace dovrin
