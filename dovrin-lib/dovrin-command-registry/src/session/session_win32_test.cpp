// The session store on Windows: the lock across processes, files replaced and
// deleted while another handle holds them open, and the system's own error
// texts. A second process is this test program started again with
// DOVRIN_LOCK_HOLDER set: it takes the session lock, says so through the
// file that the variable names, and waits to be ended.

#include "session/commands.h"
#include "session/lock.h"
#include "session/store.h"
#include "session/test_support.h"

#include "json/reader.h"
#include "platform/fs.h"
#include "platform/win32_seams.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace dovrin {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] const bool lock_holder = [] {
    wchar_t ready[MAX_PATH * 4];
    if (::GetEnvironmentVariableW(L"DOVRIN_LOCK_HOLDER", ready, static_cast<DWORD>(std::size(ready))) == 0)
        return false;
    auto attempt = try_lock_session();
    if (!std::holds_alternative<LockAcquired>(attempt)) ::ExitProcess(3);
    std::ofstream(stdfs::path(ready)) << "held";
    ::Sleep(INFINITE);
    return true;
}();

// With DOVRIN_SESSION_READER set, this program is a reader of the session
// file that the variable names, as another local program may be: it opens
// the file (sharing it wholly), reads it and closes it, again and again. It
// makes "<file>-reading" once it has read the file.
[[maybe_unused]] const bool session_reader = [] {
    wchar_t path[MAX_PATH * 4];
    if (::GetEnvironmentVariableW(L"DOVRIN_SESSION_READER", path, static_cast<DWORD>(std::size(path))) == 0)
        return false;
    for (bool told = false;; told = true) {
        HANDLE h = ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        char buffer[4096];
        DWORD n = 0;
        (void)::ReadFile(h, buffer, sizeof buffer, &n, nullptr);
        ::CloseHandle(h);
        if (!told) std::ofstream(stdfs::path(path).concat("-reading")) << "reading";
    }
}();

// One of the texts the system may give: Windows' own, or Wine's.
::testing::AssertionResult is_one_of(const std::string& text, std::initializer_list<std::string> texts) {
    for (const auto& t : texts)
        if (text == t) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "unexpected text: " << text;
}

using test::args_of;
using test::sample_session;
using test::read_text;

// Whether this system renames with POSIX semantics (Windows 10 1607 and
// later do; Wine 8 answers "invalid parameter").
bool has_posix_rename(const stdfs::path& scratch) {
    stdfs::create_directories(scratch);
    std::ofstream(scratch / "a") << "a";
    platform::force_ways_to_replace(platform::WaysToReplace::posix_only);
    const bool ok = platform::rename_file(scratch / "a", scratch / "b").has_value();
    platform::force_ways_to_replace(platform::WaysToReplace::automatic);
    dovrin::test::remove_tree(scratch);
    return ok;
}

class WindowsSession : public ::testing::Test {
protected:
    // The holders go before the folder they hold a lock in.
    void TearDown() override {
        for (auto& p : holders) end(p);
    }

    // Starts this program again with `variable` set to `value`.
    PROCESS_INFORMATION start_self(const char* variable, const stdfs::path& value) {
        wchar_t self[MAX_PATH * 4];
        ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        test::ScopedEnv set{variable, value};
        EXPECT_TRUE(::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &process));
        return process;
    }

    // Starts a second process that keeps reading `file`; returns once it does.
    void start_reader(const stdfs::path& file) {
        holders.push_back(start_self("DOVRIN_SESSION_READER", file));
        const auto reading = stdfs::path(file).concat("-reading");
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!stdfs::exists(reading) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(stdfs::exists(reading)) << "the reader did not start";
    }

    // Starts a second process that holds the session lock; returns once it does.
    void start_holder() {
        const stdfs::path ready = root / ("ready-" + std::to_string(holders.size()));
        PROCESS_INFORMATION process = start_self("DOVRIN_LOCK_HOLDER", ready);
        if (process.hProcess == nullptr) return;
        holders.push_back(process);
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!stdfs::exists(ready) && Clock::now() < deadline) {
            if (::WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(stdfs::exists(ready)) << "the second process did not take the lock";
    }
    void end(PROCESS_INFORMATION& p) {
        if (p.hProcess == nullptr) return;
        ::TerminateProcess(p.hProcess, 0);
        ::WaitForSingleObject(p.hProcess, INFINITE);
        ::CloseHandle(p.hProcess);
        ::CloseHandle(p.hThread);
        p.hProcess = nullptr;
    }

    test::TempDir temp_dir{"dovrin-session"};
    stdfs::path root = temp_dir.path, dir = root / "runtime";
    test::ScopedEnv runtime_env{"DOVRIN_SESSION_RUNTIME_DIR", dir};
    std::vector<PROCESS_INFORMATION> holders;
};

TEST_F(WindowsSession, CommandsRoundTripAndAuditLineNamesTheExe) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    auto view = read_session_credential();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->access_token, "a1");
    EXPECT_EQ(read_text(dir / "dovrin-session.json"), session_to_json(*load_session()));
    ASSERT_TRUE(clear_session_credential());
    EXPECT_TRUE(read_session_credential()->logged_out);
    auto audit = read_text(dir / "dovrin-session.audit.jsonl");
    ASSERT_TRUE(audit.ends_with("\n"));
    auto line = json::parse(audit.substr(0, audit.size() - 1));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find("pid")->as_u64(), ::GetCurrentProcessId());
    EXPECT_EQ(line->find("process")->as_string(), "session_test.exe");
}

TEST_F(WindowsSession, LockHeldByAnotherProcessMakesAWriteBusyAfterFiveSeconds) {
    start_holder();
    EXPECT_TRUE(std::holds_alternative<LockBusy>(try_lock_session()));
    const auto began = Clock::now();
    auto r = write_session_credential(args_of(sample_session()));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "session lock busy");
    EXPECT_GE(waited, 5000);
    EXPECT_LT(waited, 6000);
    EXPECT_FALSE(stdfs::exists(dir / "dovrin-session.json"));
}

TEST_F(WindowsSession, LockOfAProcessThatEndsIsFreeAtOnce) {
    start_holder();
    EXPECT_TRUE(std::holds_alternative<LockBusy>(try_lock_session()));
    end(holders.back());
    EXPECT_TRUE(std::holds_alternative<LockAcquired>(try_lock_session()));
}

TEST_F(WindowsSession, LockIsHeldPerHandleAndReleasedForTheNextAttempt) {
    {
        auto held = lock_session(0);
        ASSERT_TRUE(held);
        EXPECT_TRUE(std::holds_alternative<LockBusy>(try_lock_session()));
    }
    EXPECT_EQ(read_text(dir / "dovrin-session.lock"), "");
    EXPECT_TRUE(std::holds_alternative<LockAcquired>(try_lock_session()));
}

// A reader (this handle, opened as any program would with full sharing)
// stops neither the replacement of the session file nor its deletion.
// Another program that keeps reading the session file (opening it with full
// sharing, reading, closing) holds it only while it reads: every write gets
// through, however the system replaces files, and so does the logout marker.
TEST_F(WindowsSession, WritesGetPastAReaderThatKeepsReadingTheFile) {
    ASSERT_TRUE(save_session(sample_session("a0", 1000)));
    start_reader(dir / "dovrin-session.json");
    int stored = 0;
    for (int i = 1; i <= 20; ++i) {
        const std::string token = "a" + std::to_string(i);
        auto written = save_session(sample_session(token, 1000 + i));
        EXPECT_TRUE(written) << i << ": " << written.error().display();
        if (written && load_session()->access_token == token) ++stored;
    }
    EXPECT_EQ(stored, 20);

    // The logout marker is replaced the same way.
    ASSERT_TRUE(clear_session_credential());
    start_reader(dir / "dovrin-session.logout");
    for (int i = 0; i < 10; ++i) {
        auto cleared = clear_session_credential();
        EXPECT_TRUE(cleared) << i << ": " << cleared.error();
    }
}

TEST_F(WindowsSession, SessionFileOpenElsewhereCanBeReplacedAndDeleted) {
    const bool posix_rename = has_posix_rename(root / "probe");
    ASSERT_TRUE(save_session(sample_session()));
    const auto path = dir / "dovrin-session.json";
    HANDLE reader = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto replaced = save_session(sample_session("a2", 2000));
    if (posix_rename) {
        EXPECT_TRUE(replaced);
        EXPECT_EQ(load_session()->access_token, "a2");
    } else {
        // Without POSIX semantics the open file blocks the replacement; the
        // store stays as it was and no temporary file is left.
        ASSERT_FALSE(replaced);
        EXPECT_TRUE(is_one_of(replaced.error().display(),
                              {"session io: Access is denied. (os error 5)", "session io: Access denied. (os error 5)"}));
        EXPECT_EQ(load_session()->access_token, "a1");
        EXPECT_FALSE(stdfs::exists(dir / ("dovrin-session.tmp." + std::to_string(::GetCurrentProcessId()))));
    }
    // Deletion goes through either way. With POSIX semantics the name is
    // gone at once; without, once the last handle is closed.
    EXPECT_TRUE(clear_session());
    if (posix_rename) {
        EXPECT_EQ(load_session(), std::nullopt);
    }
    ::CloseHandle(reader);
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_EQ(load_session(), std::nullopt);
    EXPECT_TRUE(clear_session());
}

TEST_F(WindowsSession, ErrorsCarryTheWindowsCodeAndMessage) {
    // A missing folder.
    auto missing = read_session_at(root / "no-such-folder" / "dovrin-session.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_one_of(missing.error().display(), {"session io: The system cannot find the path specified. (os error 3)",
                                                      "session io: Path not found. (os error 3)"}));
    // A file that another program holds open without sharing.
    ASSERT_TRUE(save_session(sample_session()));
    const auto path = dir / "dovrin-session.json";
    HANDLE exclusive = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    auto in_use = read_session_at(path);
    ::CloseHandle(exclusive);
    ASSERT_FALSE(in_use);
    EXPECT_TRUE(is_one_of(in_use.error().display(),
                          {"session io: The process cannot access the file because it is being used by another "
                           "process. (os error 32)",
                           "session io: Sharing violation. (os error 32)"}));
    // The logout marker's name taken by a folder: the bare system text.
    stdfs::create_directories(dir / "dovrin-session.logout");
    auto logout = clear_session_credential();
    ASSERT_FALSE(logout);
    EXPECT_TRUE(is_one_of(logout.error(), {"Access is denied. (os error 5)", "Access denied. (os error 5)"}));
    EXPECT_TRUE(load_session().has_value());
}

TEST_F(WindowsSession, NonAsciiRuntimeFolder) {
    const auto other = root / stdfs::path(u8"профиль 用户") / "runtime";
    test::ScopedEnv runtime_env{"DOVRIN_SESSION_RUNTIME_DIR", other};
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    EXPECT_TRUE(stdfs::exists(other / "dovrin-session.json"));
    EXPECT_TRUE(stdfs::exists(other / "dovrin-session.lock"));
    EXPECT_EQ(load_session()->access_token, "a1");
    ASSERT_TRUE(clear_session_credential());
    EXPECT_TRUE(stdfs::exists(other / "dovrin-session.logout"));
}

TEST_F(WindowsSession, RuntimeFolderWithoutTheVariableIsInTheProfile) {
    test::ScopedEnv unset{"DOVRIN_SESSION_RUNTIME_DIR", std::nullopt};
    wchar_t* profile = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile)));
    const stdfs::path expected = stdfs::path(profile) / ".dovrin" / "runtime";
    ::CoTaskMemFree(profile);
    EXPECT_EQ(session_runtime_dir(), expected);
    // Set but empty: the working directory.
    test::ScopedEnv empty{"DOVRIN_SESSION_RUNTIME_DIR", ""};
    EXPECT_EQ(session_file_path(), "dovrin-session.json");
}

}  // namespace
}  // namespace dovrin
