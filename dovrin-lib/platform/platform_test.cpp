#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/system.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dovrin::platform {
namespace {

using test::write_file;

// A copy of this binary started with DOVRIN_EXE_PROBE set writes
// executable_name() into the file it names and ends before any test runs,
// after removing its own executable when DOVRIN_EXE_PROBE_REMOVE names it.
[[maybe_unused]] const bool exe_probe = [] {
    const char* out = std::getenv("DOVRIN_EXE_PROBE");
    if (!out) return false;
    if (const char* self = std::getenv("DOVRIN_EXE_PROBE_REMOVE")) ::unlink(self);
    std::ofstream(out) << executable_name();
    std::_Exit(0);
}();

class TempDir : public ::testing::Test {
protected:
    test::TempDir temp_dir{"dovrin-platform"};
    std::filesystem::path dir = temp_dir.path;
};

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(OsErrorTest, TextCarriesMessageAndCode) {
    EXPECT_EQ(OsError{ENOENT}.text(), "No such file or directory (os error 2)");
    EXPECT_EQ(OsError{EACCES}.text(), "Permission denied (os error 13)");
    EXPECT_TRUE(OsError{ENOENT}.is_not_found());
    EXPECT_TRUE(OsError{EEXIST}.is_already_exists());
}

TEST_F(TempDir, CreatedFilesAndFoldersKeepTheirModeDespiteUmask) {
    auto nested = dir / "a" / "b";
    ASSERT_TRUE(create_directories(nested, owner_only_dir));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(nested), 0700u);
    ASSERT_TRUE(write_file(nested / "f", "secret", owner_only_file));
    EXPECT_EQ(mode_of(nested / "f"), 0600u);
    EXPECT_EQ(read_file(nested / "f").value(), "secret");
    // An existing folder is success.
    EXPECT_TRUE(create_directories(nested, owner_only_dir));
}

TEST_F(TempDir, PlainFileInThePathIsAnError) {
    ASSERT_TRUE(write_file(dir / "file", "", default_file));
    auto r = create_directories(dir / "file" / "sub", owner_only_dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ENOTDIR);
}

TEST_F(TempDir, PrivateDirectoryIsOwnerOnlyAndItsParentsAreNot) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto made = dir / "share" / "app";
    ASSERT_TRUE(create_private_directory(made));
    EXPECT_EQ(mode_of(dir / "share"), 0777u & ~mask);
    EXPECT_EQ(mode_of(made), 0700u);

    // One that was there, open to others, is closed.
    const auto open_dir = dir / "share" / "open";
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
    ASSERT_TRUE(create_private_directory(open_dir));
    EXPECT_EQ(mode_of(open_dir), 0700u);

    ASSERT_TRUE(write_file(dir / "share" / "file", "", default_file));
    const auto in_place = create_private_directory(dir / "share" / "file");
    ASSERT_FALSE(in_place);
    EXPECT_EQ(in_place.error().code, EEXIST);
    EXPECT_EQ(mode_of(dir / "share" / "file"), 0644u & ~mask);
}

TEST_F(TempDir, CreateNewRefusesAnExistingFile) {
    ASSERT_TRUE(open_for_write(dir / "x", OpenMode::CreateNew, default_file));
    auto again = open_for_write(dir / "x", OpenMode::CreateNew, default_file);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_already_exists());
}

TEST_F(TempDir, AppendAddsToTheEnd) {
    for (const char* line : {"a\n", "b\n"}) {
        auto f = open_for_write(dir / "log", OpenMode::Append, default_file);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write_all(line));
    }
    EXPECT_EQ(read_file(dir / "log").value(), "a\nb\n");
}

TEST_F(TempDir, LockIsExclusivePerOpenFileEvenInOneProcess) {
    auto a = open_for_write(dir / "l", OpenMode::CreateOrOpen, default_file);
    auto b = open_for_write(dir / "l", OpenMode::CreateOrOpen, default_file);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(try_lock_exclusive(*a));
    EXPECT_FALSE(try_lock_exclusive(*b));
    unlock(*a);
    EXPECT_TRUE(try_lock_exclusive(*b));
}

TEST_F(TempDir, RemoveReportsNotFound) {
    auto r = remove_file(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_FALSE(entry_exists(dir / "missing"));
    EXPECT_TRUE(entry_exists(dir));
}

TEST(SystemTest, ProfileFolderFollowsHome) {
    test::ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(profile_dir().value(), "/some/where");
    // An empty HOME falls back to the password database.
    setenv("HOME", "", 1);
    auto fallback = profile_dir();
    if (fallback) {
        EXPECT_FALSE(fallback->empty());
    }
}

TEST(SystemTest, ProcessFacts) {
    EXPECT_EQ(executable_name(), "platform_test");
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_GT(wall_clock_ms(), 1'600'000'000'000);
}

TEST(SystemTest, ProcessIdIsThatOfAForkedChild) {
    (void)process_id();  // known to the parent before the fork
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(process_id() == static_cast<std::uint32_t>(::getpid()) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(TempDir, ExecutableNameOfAReplacedExecutable) {
    struct Case {
        const char* file_name;
        bool removed_while_running;
        const char* expected;
    };
    const Case cases[] = {
        {"dovrin-pontal-console", false, "dovrin-pontal-console"},
        {"dovrin-pontal-console", true, "dovrin-pontal-console"},
        // The suffix belongs to the name when a file of that name is running.
        {"tool (deleted)", false, "tool (deleted)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file_name) + (c.removed_while_running ? ", removed" : ""));
        auto copy = dir / c.file_name;
        std::filesystem::copy_file("/proc/self/exe", copy, std::filesystem::copy_options::overwrite_existing);
        auto out = dir / "name.txt";
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("DOVRIN_EXE_PROBE", out.c_str(), 1);
            if (c.removed_while_running) ::setenv("DOVRIN_EXE_PROBE_REMOVE", copy.c_str(), 1);
            ::execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), c.expected);
        std::filesystem::remove(copy);
    }
}

TEST(SystemTest, ThreadNameIsCutTo15Bytes) {
    set_current_thread_name("dovrin-session-watch");
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "dovrin-session-");
}

// The count follows the affinity mask (as under taskset), not the machine.
TEST(SystemTest, UsableCpuCountFollowsAffinityMask) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    unsigned seen = 0;
    // A thread of its own, so the narrowed mask ends with it.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) seen = usable_cpu_count();
    }).join();
    EXPECT_EQ(seen, 1u);
}

TEST(SystemTest, RandomBytesDiffer) {
    std::uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

TEST(SystemTest, RandomHexIsTwoLowerCaseDigitsPerByte) {
    for (std::size_t count : {0u, 1u, 32u}) {
        const std::string hex = random_hex(count).value();
        EXPECT_EQ(hex.size(), 2 * count);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
    }
    EXPECT_NE(random_hex(32).value(), random_hex(32).value());
}

}  // namespace
}  // namespace dovrin::platform
