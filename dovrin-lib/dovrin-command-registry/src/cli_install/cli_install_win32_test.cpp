// The tool installer on Windows: "dovrin.exe" in the profile's .local\bin,
// the build output's Windows name, and names already taken.

#include "cli_install/cli_install.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace dovrin {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string temporary_name(std::uint64_t n) {
    return ".dovrin-cli-install-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n) + ".tmp";
}

fs::path profile() {
    wchar_t* folder = nullptr;
    EXPECT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)));
    fs::path out(folder);
    ::CoTaskMemFree(folder);
    return out;
}

class WindowsCliInstall : public ::testing::Test {
protected:
    test::TempDir temp_dir{"dovrin-cli-install"};
    fs::path dir = temp_dir.path;
};

TEST_F(WindowsCliInstall, NamesCarryTheWindowsTargetAndSuffix) {
    EXPECT_EQ(cli_tool_name(), "dovrin.exe");
    EXPECT_EQ(cli_build_name(), "dovrin-x86_64-pc-windows-msvc.exe");
}

// The real profile folder of the Wine prefix: the only test that writes there.
TEST_F(WindowsCliInstall, InstallsIntoTheProfileLocalBin) {
    const fs::path bin = profile() / ".local" / "bin";
    const fs::path target = bin / "dovrin.exe";
    dovrin::test::remove_tree(profile() / ".local");
    put(dir / "src" / "binaries" / "dovrin-x86_64-pc-windows-msvc.exe", "built tool");
    auto installed = install_cli(std::nullopt, dir / "src");
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, target);
    EXPECT_EQ(get(target), "built tool");
    put(dir / "res" / "dovrin.exe", "shipped tool");
    ASSERT_TRUE(install_cli(dir / "res", dir / "src"));
    EXPECT_EQ(get(target), "shipped tool");
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(bin))
        if (e.path().filename() != "dovrin.exe") left.push_back(e.path());
    EXPECT_TRUE(left.empty());
    dovrin::test::remove_tree(profile() / ".local");
}

// A temporary name that is taken, by a file or a folder (the system answers
// "file exists", 80), is passed over for the next counter value.
TEST_F(WindowsCliInstall, TakenTemporaryNamesArePassedOver) {
    const fs::path target = dir / "bin" / "dovrin.exe";
    put(dir / "tool", "tool bytes");
    put(dir / "bin" / temporary_name(0), "left over");
    fs::create_directories(dir / "bin" / temporary_name(1));
    std::atomic<std::uint64_t> counter{0};
    const fs::path candidates[] = {dir / "tool"};
    ASSERT_TRUE(install_first_candidate(candidates, target, counter));
    EXPECT_EQ(get(target), "tool bytes");
    EXPECT_EQ(counter.load(), 3u);
    EXPECT_EQ(get(dir / "bin" / temporary_name(0)), "left over");
    EXPECT_TRUE(fs::is_directory(dir / "bin" / temporary_name(1)));
    EXPECT_FALSE(fs::exists(dir / "bin" / temporary_name(2)));
}

TEST_F(WindowsCliInstall, IdenticalTargetIsNotRewritten) {
    const fs::path target = dir / "bin" / "dovrin.exe";
    put(dir / "tool", "same");
    put(target, "same");
    const auto before = fs::last_write_time(target);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const fs::path candidates[] = {dir / "tool"};
    std::atomic<std::uint64_t> counter{0};
    ASSERT_TRUE(install_first_candidate(candidates, target, counter));
    EXPECT_EQ(fs::last_write_time(target), before);
    EXPECT_EQ(counter.load(), 0u);
}

}  // namespace
}  // namespace dovrin
