// The session store and the tool installer in a profile folder whose name is
// not ASCII. Wine names the profile after the user: this test runs with
// USER set to the name that DOVRIN_PROFILE_NAME gives, in a prefix where
// that profile folder exists.

#include "cli_install/cli_install.h"
#include "platform/system.h"
#include "session/commands.h"
#include "session/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace dovrin {
namespace {

namespace fs = std::filesystem;

TEST(NonAsciiProfile, SessionFilesAndToolLandInIt) {
    ::SetEnvironmentVariableW(L"DOVRIN_SESSION_RUNTIME_DIR", nullptr);
    const auto profile = platform::profile_dir();
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->filename(), fs::path(u8"" DOVRIN_PROFILE_NAME));
    dovrin::test::remove_tree(*profile / ".dovrin");
    dovrin::test::remove_tree(*profile / ".local");

    EXPECT_EQ(session_runtime_dir(), *profile / ".dovrin" / "runtime");
    ASSERT_TRUE(write_session_credential(WriteSessionArgs{
        Session{.access_token = "a1", .refresh_token = "r1", .expires_at = 1000, .org_id = "o1", .user_key = "u1",
                .updated_by = "desktop"},
        std::nullopt}));
    EXPECT_TRUE(fs::exists(*profile / ".dovrin" / "runtime" / "dovrin-session.json"));
    EXPECT_EQ(read_session_credential()->user_key, "u1");
    ASSERT_TRUE(clear_session_credential());
    EXPECT_TRUE(read_session_credential()->logged_out);

    const fs::path source = *profile / "src";
    fs::create_directories(source / "binaries");
    std::ofstream(source / "binaries" / "dovrin-x86_64-pc-windows-msvc.exe", std::ios::binary) << "tool";
    auto installed = install_cli(std::nullopt, source);
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, *profile / ".local" / "bin" / "dovrin.exe");
    EXPECT_TRUE(fs::exists(*installed));

    dovrin::test::remove_tree(*profile / ".dovrin");
    dovrin::test::remove_tree(*profile / ".local");
    dovrin::test::remove_tree(source);
}

}  // namespace
}  // namespace dovrin
