#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/stat.h>

namespace dovrin::platform {
namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/dovrin-platform-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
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
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/some/where", 1);
    EXPECT_EQ(profile_dir().value(), "/some/where");
    // An empty HOME falls back to the password database.
    setenv("HOME", "", 1);
    auto fallback = profile_dir();
    if (fallback) {
        EXPECT_FALSE(fallback->empty());
    }
    if (old) {
        setenv("HOME", saved.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
}

TEST(SystemTest, ProcessFacts) {
    EXPECT_EQ(executable_name(), "platform_test");
    EXPECT_EQ(process_id(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_GT(wall_clock_ms(), 1'600'000'000'000);
}

TEST(SystemTest, ThreadNameIsCutTo15Bytes) {
    set_current_thread_name("dovrin-session-watch");
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(pthread_self(), name, sizeof name), 0);
    EXPECT_STREQ(name, "dovrin-session-");
}

TEST(SystemTest, RandomBytesDiffer) {
    std::uint8_t a[32] = {}, b[32] = {};
    fill_random(a);
    fill_random(b);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

}  // namespace
}  // namespace dovrin::platform
