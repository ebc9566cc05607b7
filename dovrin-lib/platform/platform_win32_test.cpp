// The Windows platform layer under Wine (or Windows): error texts with
// Windows codes, file sharing, the lock, and the process facts.

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/random_faults.h"
#include "platform/system.h"
#include "platform/win32_seams.h"
#include "support/temp_dir.h"
#include "support/write_file.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <thread>

namespace dovrin::platform {
namespace {

using test::write_file;

namespace stdfs = std::filesystem;

// One of the texts the system may give: Windows' own wording, or Wine's.
::testing::AssertionResult is_one_of(const std::string& text, std::initializer_list<std::string> texts) {
    for (const auto& t : texts)
        if (text == t) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected text: " << text;
}

class TempDir : public ::testing::Test {
protected:
    test::TempDir temp_dir{"dovrin-platform"};
    stdfs::path dir = temp_dir.path;
};

TEST(OsErrorTest, TextIsTheSystemMessageAndTheWindowsCode) {
    struct Case {
        int code;
        std::initializer_list<std::string> texts;
    };
    const Case cases[] = {
        {2, {"The system cannot find the file specified. (os error 2)", "File not found. (os error 2)"}},
        {3, {"The system cannot find the path specified. (os error 3)", "Path not found. (os error 3)"}},
        {5, {"Access is denied. (os error 5)", "Access denied. (os error 5)"}},
        {32,
         {"The process cannot access the file because it is being used by another process. (os error 32)",
          "Sharing violation. (os error 32)"}},
    };
    for (const auto& c : cases) EXPECT_TRUE(is_one_of(OsError{c.code}.text(), c.texts));
}

TEST(OsErrorTest, KindsFollowTheWindowsCodes) {
    for (int code : {2, 3, 15, 53, 67}) EXPECT_TRUE(OsError{code}.is_not_found()) << code;
    for (int code : {80, 183}) EXPECT_TRUE(OsError{code}.is_already_exists()) << code;
    EXPECT_FALSE(OsError{5}.is_not_found());
    EXPECT_FALSE(OsError{5}.is_already_exists());
}

TEST_F(TempDir, CreateNewRefusesAnExistingFileAsAlreadyExisting) {
    ASSERT_TRUE(open_for_write(dir / "x", OpenMode::CreateNew, default_file));
    auto again = open_for_write(dir / "x", OpenMode::CreateNew, default_file);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is_already_exists()) << again.error().code;
}

TEST_F(TempDir, FoldersFilesAndAppends) {
    const auto nested = dir / "a" / "b";
    ASSERT_TRUE(create_directories(nested, owner_only_dir));
    EXPECT_TRUE(create_directories(nested, owner_only_dir));  // an existing folder is success
    ASSERT_TRUE(write_file(nested / "f", "secret", owner_only_file));
    EXPECT_EQ(read_file(nested / "f").value(), "secret");
    for (const char* line : {"a\n", "b\n"}) {
        auto f = open_for_write(dir / "log", OpenMode::Append, default_file);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->append_whole(line));
    }
    EXPECT_EQ(read_file(dir / "log").value(), "a\nb\n");
    auto r = remove_file(dir / "missing");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_not_found());
    EXPECT_FALSE(entry_exists(dir / "missing"));
    EXPECT_TRUE(entry_exists(dir));
}

TEST_F(TempDir, RegularReadTakesTheWholeFileAndRefusesFolders) {
    const std::string big(3u << 20, 'x');
    ASSERT_TRUE(write_file(dir / "f", big, default_file));
    EXPECT_EQ(read_regular_file(dir / "f").value(), big);
    EXPECT_FALSE(read_regular_file(dir));
}

// Every open shares reading, writing and deletion: a file this layer holds
// open can still be read, written and deleted through other handles.
TEST_F(TempDir, OpenFilesAreSharedWithOthers) {
    auto mine = open_for_write(dir / "f", OpenMode::CreateOrOpen, default_file);
    ASSERT_TRUE(mine);
    ASSERT_TRUE(write_file(dir / "f", "theirs", default_file));
    EXPECT_EQ(read_file(dir / "f").value(), "theirs");
    EXPECT_TRUE(remove_file(dir / "f"));
}

TEST_F(TempDir, RenameReplacesTheTarget) {
    ASSERT_TRUE(write_file(dir / "new", "new", default_file));
    ASSERT_TRUE(write_file(dir / "old", "old", default_file));
    ASSERT_TRUE(rename_file(dir / "new", dir / "old"));
    EXPECT_EQ(read_file(dir / "old").value(), "new");
    EXPECT_FALSE(entry_exists(dir / "new"));
}

// Each of the two ways to replace and to delete a file runs here, whatever
// the system supports. The POSIX way either works as it should (a reader
// holding the old file open keeps reading it, and stops nothing) or is
// refused as unsupported (Wine 8: invalid parameter, 87), never anything
// else; the plain way always works for files nobody holds open.
TEST_F(TempDir, EachWayOfReplacingAndDeletingRuns) {
    struct Reset {
        ~Reset() { force_ways_to_replace(WaysToReplace::automatic); }
    } reset;
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

    force_ways_to_replace(WaysToReplace::posix_only);
    ASSERT_TRUE(write_file(dir / "old", "old", default_file));
    ASSERT_TRUE(write_file(dir / "new", "new", default_file));
    HANDLE reader = ::CreateFileW((dir / "old").c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    const auto renamed = rename_file(dir / "new", dir / "old");
    if (renamed) {
        EXPECT_EQ(read_file(dir / "old").value(), "new");
        char buffer[8] = {};
        DWORD n = 0;
        EXPECT_TRUE(::ReadFile(reader, buffer, sizeof buffer, &n, nullptr));
        EXPECT_EQ(std::string(buffer, n), "old");
        EXPECT_TRUE(remove_file(dir / "old"));
        EXPECT_FALSE(entry_exists(dir / "old"));  // gone at once, though still open
    } else {
        EXPECT_EQ(renamed.error().code, ERROR_INVALID_PARAMETER);
        EXPECT_EQ(read_file(dir / "old").value(), "old");
        const auto removed = remove_file(dir / "old");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().code, ERROR_INVALID_PARAMETER);
        EXPECT_TRUE(entry_exists(dir / "old"));
    }
    ::CloseHandle(reader);

    force_ways_to_replace(WaysToReplace::plain_only);
    ASSERT_TRUE(write_file(dir / "a", "a", default_file));
    ASSERT_TRUE(write_file(dir / "b", "b", default_file));
    ASSERT_TRUE(rename_file(dir / "a", dir / "b"));
    EXPECT_EQ(read_file(dir / "b").value(), "a");
    EXPECT_FALSE(entry_exists(dir / "a"));
    // A reader that holds the target open the whole time refuses the plain
    // rename; replace_file tries again for a while, then reports it and
    // leaves both files as they were but its own temporary one.
    reader = ::CreateFileW((dir / "b").c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto temporary = open_for_write(dir / "b.tmp", OpenMode::CreateNew, default_file);
    ASSERT_TRUE(temporary);
    const auto start = std::chrono::steady_clock::now();
    const auto replaced = replace_file(dir / "b", "c", TemporaryFile{std::move(*temporary), dir / "b.tmp"}, Flush::no);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(replaced.error().is_held_open_elsewhere()) << replaced.error().code;
    EXPECT_GE(std::chrono::steady_clock::now() - start, held_open_wait);
    EXPECT_EQ(read_file(dir / "b").value(), "a");
    EXPECT_FALSE(entry_exists(dir / "b.tmp"));
    // The plain delete of a file still open: its name goes with the last handle.
    EXPECT_TRUE(remove_file(dir / "b"));
    ::CloseHandle(reader);
    EXPECT_FALSE(entry_exists(dir / "b"));
}

TEST_F(TempDir, LockIsExclusivePerHandleEvenInOneProcess) {
    auto a = open_for_write(dir / "l", OpenMode::CreateOrOpen, default_file);
    auto b = open_for_write(dir / "l", OpenMode::CreateOrOpen, default_file);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(try_lock_exclusive(*a));
    auto refused = try_lock_exclusive(*b);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ERROR_LOCK_VIOLATION);
    unlock(*a);
    EXPECT_TRUE(try_lock_exclusive(*b));
    // The lock stops nobody from reading or writing the file.
    EXPECT_TRUE(write_file(dir / "l", "", default_file));
}

TEST(SystemTest, ProfileIsTheKnownFolder) {
    wchar_t* folder = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)));
    const stdfs::path expected(folder);
    ::CoTaskMemFree(folder);
    EXPECT_EQ(profile_dir().value(), expected);
}

TEST(SystemTest, ProcessFacts) {
    EXPECT_EQ(executable_name(), "platform_test.exe");
    EXPECT_EQ(process_id(), ::GetCurrentProcessId());
    EXPECT_GT(wall_clock_ms(), 1'600'000'000'000);
    EXPECT_EQ(build_target, "x86_64-pc-windows-msvc");
    EXPECT_EQ(executable_suffix, ".exe");
    EXPECT_GE(usable_cpu_count(), 1u);
}

TEST(SystemTest, EnvironmentValuesComeWholeAndEmptyIsNotUnset) {
    ::SetEnvironmentVariableW(L"DOVRIN_PLATFORM_TEST", L"C:\\профиль\\用户");
    EXPECT_EQ(environment_path("DOVRIN_PLATFORM_TEST"), stdfs::path(L"C:\\профиль\\用户"));
    ::SetEnvironmentVariableW(L"DOVRIN_PLATFORM_TEST", L"");
    EXPECT_EQ(environment_path("DOVRIN_PLATFORM_TEST"), stdfs::path());
    ::SetEnvironmentVariableW(L"DOVRIN_PLATFORM_TEST", nullptr);
    EXPECT_EQ(environment_path("DOVRIN_PLATFORM_TEST"), std::nullopt);
}

TEST(SystemTest, ThreadNameIsKeptWhole) {
    std::wstring seen;
    std::thread([&] {
        set_current_thread_name("dovrin-session-watch");
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        const auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR description = nullptr;
        if (get != nullptr && SUCCEEDED(get(::GetCurrentThread(), &description)) && description != nullptr) {
            seen = description;
            ::LocalFree(description);
        }
    }).join();
    EXPECT_EQ(seen, L"dovrin-session-watch");
}

TEST(SystemTest, RandomBytesDiffer) {
    std::uint8_t a[32] = {}, b[32] = {};
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
}

// When the system-preferred generator fails, SystemFunction036 fills the
// same buffer; only when both fail is there an error, never an abort.
TEST(SystemTest, RandomBytesComeFromTheSecondSourceWhenTheFirstFails) {
    struct Reset {
        ~Reset() { fail_random_sources(0); }
    } reset;
    std::uint8_t a[32] = {}, b[32] = {};
    fail_random_sources(1);
    ASSERT_TRUE(fill_random(a));
    ASSERT_TRUE(fill_random(b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    fail_random_sources(2);
    const auto failed = fill_random(a);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().code, 0);
    EXPECT_FALSE(random_hex(32));
}

}  // namespace
}  // namespace dovrin::platform
