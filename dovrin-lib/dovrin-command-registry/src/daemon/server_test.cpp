#include "daemon/server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using dovrin::test::TempDir;
using dovrin::test::read_text;

unsigned mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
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
    EXPECT_EQ(mode_of(dir / "pontal-app.token"), 0600u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(tmp.path / ".dovrin"), 0700u);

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
    EXPECT_EQ(folder_is_file.error().text(), "File exists (os error 17)");

    // The token file cannot be written: the port file holds the new port and
    // the token stays as it was.
    const fs::path dir = tmp.path / "rt";
    fs::create_directories(dir / "pontal-app.token");
    auto token_blocked = dovrin::write_endpoint_files(dir, "pontal", 4242, std::string(64, 'a'));
    ASSERT_FALSE(token_blocked);
    EXPECT_EQ(token_blocked.error().text(), "Is a directory (os error 21)");
    EXPECT_EQ(read_text(dir / "pontal-app.port"), "4242");
}

}  // namespace
