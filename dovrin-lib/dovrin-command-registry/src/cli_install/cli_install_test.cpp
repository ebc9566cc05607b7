#include "cli_install/cli_install.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dovrin {
namespace {

namespace fs = std::filesystem;

using test::read_text;
using test::write_text;

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

std::vector<std::string> temporaries_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(".dovrin-cli-install-")) found.push_back(name);
    }
    return found;
}

std::string temporary_name(std::uint64_t n) {
    return ".dovrin-cli-install-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".tmp";
}

// A fresh folder per test with HOME pointed into it, a shipped copy of the
// tool in "res" and a build output in "src/binaries".
class CliInstall : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home);
        saved_umask = ::umask(022);
    }
    void TearDown() override { ::umask(saved_umask); }

    test::TempDir temp_dir{"dovrin-cli-install"};
    fs::path dir = temp_dir.path, home = dir / "home", resource = dir / "res", source = dir / "src",
             bin = home / ".local" / "bin", target = bin / "dovrin";
    test::ScopedEnv home_env{"HOME", home};
    mode_t saved_umask = 0;
};

TEST_F(CliInstall, ShippedCopyWinsAndLandsExecutableInLocalBin) {
    write_text(resource / "dovrin", "shipped tool");
    write_text(source / "binaries" / "dovrin-x86_64-unknown-linux-gnu", "built tool");

    const auto installed = install_cli(resource, source);
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, target);
    EXPECT_EQ(read_text(target), "shipped tool");
    EXPECT_EQ(stat_of(target).st_mode & 0777, 0755u);
    EXPECT_TRUE(fs::is_directory(home / ".local"));
    EXPECT_TRUE(temporaries_in(bin).empty());
}

TEST_F(CliInstall, BuildOutputIsUsedWhenNoShippedCopyCanBeRead) {
    write_text(source / "binaries" / "dovrin-x86_64-unknown-linux-gnu", "built tool");
    struct Case {
        const char* what;
        std::optional<fs::path> resource_dir;
    } cases[] = {
        {"no resource folder", std::nullopt},
        {"resource folder without the tool", resource},
        {"the tool's name is a folder", dir / "odd"},
    };
    fs::create_directories(dir / "odd" / "dovrin");
    for (const auto& c : cases) {
        fs::remove_all(home / ".local");
        const auto installed = install_cli(c.resource_dir, source);
        ASSERT_TRUE(installed) << c.what;
        EXPECT_EQ(read_text(target), "built tool") << c.what;
    }
}

TEST_F(CliInstall, NothingReadableInstallsNothing) {
    EXPECT_FALSE(install_cli(resource, source));
    EXPECT_FALSE(install_cli(std::nullopt, dir / "not-on-this-machine"));
    EXPECT_FALSE(install_first_candidate({}, target));
    EXPECT_FALSE(fs::exists(home / ".local"));
}

TEST_F(CliInstall, IdenticalTargetIsNotTouched) {
    write_text(resource / "dovrin", "same bytes");
    write_text(target, "same bytes");
    const struct timespec long_ago[2] = {{978307200, 0}, {978307200, 0}};  // 2001-01-01
    ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), long_ago, 0), 0);
    const struct stat before = stat_of(target);

    EXPECT_EQ(install_cli(resource, source), target);
    const struct stat after = stat_of(target);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, 978307200);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
}

TEST_F(CliInstall, DifferentTargetIsReplacedInOneStep) {
    write_text(resource / "dovrin", "new version");
    write_text(target, "old version, longer than the new one");
    const ino_t old_inode = stat_of(target).st_ino;

    EXPECT_EQ(install_cli(resource, source), target);
    EXPECT_EQ(read_text(target), "new version");
    // A new file renamed over the old one, not the old one rewritten in place.
    EXPECT_NE(stat_of(target).st_ino, old_inode);
    EXPECT_TRUE(temporaries_in(bin).empty());
}

TEST_F(CliInstall, EmptySourceGivesEmptyTarget) {
    write_text(resource / "dovrin", "");
    write_text(target, "previous tool");
    EXPECT_EQ(install_cli(resource, source), target);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST_F(CliInstall, TakenTemporaryNameMovesToTheNextCounter) {
    write_text(resource / "dovrin", "tool");
    write_text(bin / temporary_name(0), "another install's half-written file");
    std::atomic<std::uint64_t> counter{0};
    const fs::path candidates[] = {resource / "dovrin"};

    EXPECT_TRUE(install_first_candidate(candidates, target, counter));
    EXPECT_EQ(read_text(target), "tool");
    EXPECT_EQ(counter.load(), 2u);  // 0 was taken, 1 was used
    EXPECT_EQ(read_text(bin / temporary_name(0)), "another install's half-written file");
    EXPECT_EQ(temporaries_in(bin), std::vector<std::string>{temporary_name(0)});
}

TEST_F(CliInstall, FailedReplaceRemovesTheTemporaryAndKeepsTheTarget) {
    write_text(resource / "dovrin", "tool");
    // A folder where the tool should go: the rename cannot replace it.
    write_text(target / "keep", "kept");
    const fs::path candidates[] = {resource / "dovrin"};

    EXPECT_FALSE(install_first_candidate(candidates, target));
    EXPECT_EQ(read_text(target / "keep"), "kept");
    EXPECT_TRUE(temporaries_in(bin).empty());
}

TEST_F(CliInstall, FolderThatCannotBeCreatedFails) {
    write_text(resource / "dovrin", "tool");
    write_text(home / ".local", "a plain file in the way");
    EXPECT_FALSE(install_cli(resource, source));
    EXPECT_EQ(read_text(home / ".local"), "a plain file in the way");
}

TEST_F(CliInstall, TargetWithoutFolderUsesTheWorkingDirectory) {
    write_text(resource / "dovrin", "tool");
    const fs::path previous = fs::current_path();
    fs::current_path(dir);
    const fs::path candidates[] = {resource / "dovrin"};
    const bool ok = install_first_candidate(candidates, "dovrin-here");
    fs::current_path(previous);

    EXPECT_TRUE(ok);
    EXPECT_EQ(read_text(dir / "dovrin-here"), "tool");
    EXPECT_TRUE(temporaries_in(dir).empty());
}

// Without HOME and without a password entry there is no profile folder: the
// install stops before reading or writing anything. Needs root to become a
// user that has no password entry.
TEST_F(CliInstall, NoProfileFolderInstallsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without a password entry";
    constexpr uid_t nobody_known = 3'999'999'991u;
    if (::getpwuid(nobody_known) != nullptr) GTEST_SKIP() << "test uid has a password entry";

    // Readable and writable for the other user, so that a wrong install (for
    // example relative to the working directory) would be visible.
    fs::permissions(dir, fs::perms::all);
    write_text(resource / "dovrin", "tool");
    fs::permissions(resource, fs::perms::all);
    fs::permissions(resource / "dovrin", fs::perms::all);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::unsetenv("HOME");
        if (::chdir(dir.c_str()) != 0 || ::setgid(nobody_known) != 0 || ::setuid(nobody_known) != 0) ::_exit(2);
        ::_exit(install_cli(resource, source) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: installed anyway, 2: could not switch user";
    EXPECT_FALSE(fs::exists(dir / ".local"));
    EXPECT_FALSE(fs::exists(home / ".local"));
}

}  // namespace
}  // namespace dovrin
