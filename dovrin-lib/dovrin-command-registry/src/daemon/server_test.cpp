#include "daemon/server.h"
#include "session/test_env.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using dovrin::test::TempDir;
using dovrin::test::read_text;

// Owner-only where the system has mode bits; elsewhere (Windows) the files
// take the rights of the profile folder they are in, and there is nothing to see.
void expect_mode(const fs::path& p, unsigned mode) {
    if (auto bits = dovrin::testing::mode_bits(p)) {
        EXPECT_EQ(*bits, mode) << p;
    }
}

TEST(ControlToken, SixtyFourLowerHexAndFreshEachTime) {
    const auto a = dovrin::new_control_token();
    const auto b = dovrin::new_control_token();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}"))) << a;
    EXPECT_NE(a, b);
}

TEST(EndpointFiles, ExactBytesOwnerOnlyAndMissingFoldersCreated) {
    TempDir tmp;
    const fs::path dir = tmp.path / ".dovrin" / "runtime";
    const std::string token(64, 'f');
    ASSERT_TRUE(dovrin::write_endpoint_files(dir, "pontal", 52814, token));
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "52814");
    EXPECT_EQ(read_text(dir / "pontal-app.token"), token);
    expect_mode(dir / "pontal-app.token", 0600u);
    expect_mode(dir, 0700u);
    expect_mode(tmp.path / ".dovrin", 0700u);

    // Rewritten in place on the next start, shorter contents included.
    ASSERT_TRUE(dovrin::write_endpoint_files(dir, "pontal", 7, std::string(64, '0')));
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "7");
    EXPECT_EQ(read_text(dir / "pontal-app.token"), std::string(64, '0'));
}

TEST(EndpointFiles, FailuresStopAtTheFirstFile) {
    TempDir tmp;
    fs::create_directories(tmp.path / ".dovrin");
    { std::ofstream(tmp.path / ".dovrin" / "runtime") << "x"; }
    auto folder_is_file = dovrin::write_endpoint_files(tmp.path / ".dovrin" / "runtime", "pontal", 1, "t");
    ASSERT_FALSE(folder_is_file);
    EXPECT_EQ(folder_is_file.error().text(), dovrin::testing::os_text(dovrin::testing::Failure::FileInTheWay));

    // The token file cannot be written: the port file holds the new port and
    // the token stays as it was.
    const fs::path dir = tmp.path / "rt";
    fs::create_directories(dir / "pontal-app.token");
    auto token_blocked = dovrin::write_endpoint_files(dir, "pontal", 4242, std::string(64, 'a'));
    ASSERT_FALSE(token_blocked);
    EXPECT_EQ(token_blocked.error().text(), dovrin::testing::os_text(dovrin::testing::Failure::FolderInTheWay));
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "4242");
    EXPECT_TRUE(fs::is_directory(dir / "pontal-app.token"));
    EXPECT_TRUE(fs::is_empty(dir / "pontal-app.token"));
}

}  // namespace
