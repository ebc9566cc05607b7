// Where the family's folders are, with and without a profile folder.

#include "paths/paths.h"

#include "session/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dovrin {
namespace {

TEST(Paths, FoldersAreInTheProfile) {
    test::ScopedEnv home{"HOME", "/some/where"};
    EXPECT_EQ(dovrin_home().value(), "/some/where/.dovrin");
    EXPECT_EQ(dovrin_runtime_dir().value(), "/some/where/.dovrin/runtime");
    EXPECT_EQ(dovrin_runtime_dir(WithoutProfile::UseWorkingDirectory).value(), "/some/where/.dovrin/runtime");
}

// Without HOME and without a password entry there is no profile folder: the
// endpoint folder has none, the session store falls back to the working
// directory. Needs root to become a user that has no password entry.
TEST(Paths, WithoutAProfileFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a password entry";
    constexpr uid_t nobody_known = 3'999'999'992u;
    if (::getpwuid(nobody_known) != nullptr) GTEST_SKIP() << "test uid has a password entry";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("HOME");
        ::unsetenv("DOVRIN_SESSION_RUNTIME_DIR");
        if (::setgid(nobody_known) != 0 || ::setuid(nobody_known) != 0) ::_exit(9);
        auto home = dovrin_home();
        if (home || home.error().text() != "OS user home directory is unavailable") ::_exit(1);
        auto runtime = dovrin_runtime_dir();
        if (runtime || runtime.error().text() != "OS user home directory is unavailable") ::_exit(2);
        if (dovrin_runtime_dir(WithoutProfile::UseWorkingDirectory) != "./.dovrin/runtime") ::_exit(3);
        if (session_runtime_dir() != "./.dovrin/runtime") ::_exit(4);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the check that failed; 9: could not switch user";
}

}  // namespace
}  // namespace dovrin
