#include "session/lock.h"

#include "test_support.h"

#include <chrono>

namespace dovrin {
namespace {

class SessionLockTest : public test::SessionDirTest {};

TEST_F(SessionLockTest, FirstAttemptCreatesFolderAndFile) {
    auto a = try_lock_session();
    ASSERT_TRUE(std::holds_alternative<LockAcquired>(a));
    EXPECT_TRUE(exists("dovrin-session.lock"));
    // Held per open file: a second attempt in the same process is busy.
    EXPECT_TRUE(std::holds_alternative<LockBusy>(try_lock_session()));
}

TEST_F(SessionLockTest, ReleaseLeavesAnEmptyFileAndFreesTheLock) {
    {
        auto held = lock_session(0);
        ASSERT_TRUE(held);
    }
    EXPECT_TRUE(exists("dovrin-session.lock"));
    EXPECT_EQ(get("dovrin-session.lock"), "");
    EXPECT_TRUE(std::holds_alternative<LockAcquired>(try_lock_session()));
}

TEST_F(SessionLockTest, ZeroTimeoutMakesOneAttempt) {
    auto held = lock_session(0);
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock_session(0));
}

TEST_F(SessionLockTest, PlainFileInPlaceOfTheFolderFails) {
    std::filesystem::create_directories(root);
    std::ofstream(dir) << "x";
    auto a = try_lock_session();
    ASSERT_TRUE(std::holds_alternative<LockFailed>(a));
    EXPECT_EQ(std::get<LockFailed>(a).error.text(), test::os_text(test::Failure::FileInTheWay));
    EXPECT_FALSE(lock_session(120));
}

TEST_F(SessionLockTest, MovedLockStaysHeldUntilItsLastOwnerGoes) {
    auto held = lock_session(0);
    ASSERT_TRUE(held);
    SessionLock moved = std::move(*held);
    held.reset();
    EXPECT_TRUE(std::holds_alternative<LockBusy>(try_lock_session()));
}

}  // namespace
}  // namespace dovrin
