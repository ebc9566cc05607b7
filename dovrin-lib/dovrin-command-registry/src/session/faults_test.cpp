// The session files under faults that a user or another local user can
// cause: special files, planted links and stale files, a full disk, a file
// size limit. Anything that could hang or exhaust memory on a faulty store
// runs in a child process with a time limit, so that it fails instead.

#include "session/commands.h"
#include "session/lock.h"

#include "json/reader.h"
#include "posix_child.h"
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dovrin {
namespace {

using test::args_of;
using test::sample_session;
namespace stdfs = std::filesystem;

using test::hung;
using test::run_in_child;

bool is_link(const stdfs::path& p) { return stdfs::is_symlink(stdfs::symlink_status(p)); }

unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> tmp_files(const stdfs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("dovrin-session.tmp.")) out.push_back(e.path().filename());
    return out;
}

// Makes a file look like another local user's where the test may do so.
void give_to_nobody(const stdfs::path& p) {
    if (::geteuid() == 0) (void)::lchown(p.c_str(), 65534, 65534);
}

class SessionFaults : public test::SessionDirTest {
protected:
    void SetUp() override {
        SessionDirTest::SetUp();
        stdfs::create_directories(dir);
        victim = root / "victim";
    }
    // The access token of what is stored now; "" when nothing reads back.
    static std::string stored_token() {
        auto s = load_session();
        return s ? s->access_token : "";
    }

    stdfs::path victim;  // a file of "another user" that a planted link points to
};

// ---- special files where the session file should be ------------------------

TEST_F(SessionFaults, SpecialSessionFilesAreReadingFailuresNotHangs) {
    std::string record = session_to_json(sample_session());
    auto padded_to = [&](std::size_t size) { return record + std::string(size - record.size(), ' '); };
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make;
        const char* error;  // empty: the file reads as the sample session
    };
    const std::vector<Case> cases = {
        {"FIFO without a writer", [](const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "Invalid argument (os error 22)"},
        {"link to /dev/zero", [](const stdfs::path& p) { stdfs::create_symlink("/dev/zero", p); },
         "Invalid argument (os error 22)"},
        {"folder", [](const stdfs::path& p) { stdfs::create_directory(p); }, "Is a directory (os error 21)"},
        {"one byte over 1 MiB", [&](const stdfs::path& p) { std::ofstream(p) << padded_to((1 << 20) + 1); }, ""},
        {"exactly 1 MiB", [&](const stdfs::path& p) { std::ofstream(p) << padded_to(1 << 20); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = file("dovrin-session.json");
        stdfs::remove_all(path);
        c.make(path);
        const std::string expected_error = c.error;
        // Exit codes name the first check that failed.
        int code = run_in_child([&] {
            auto r = read_session_at(path);
            if (expected_error.empty()) return r && *r == sample_session() ? 0 : 1;
            if (r || r.error().text != expected_error) return 1;
            if (load_session()) return 2;
            if (read_session_credential()) return 3;  // as if nothing were stored, no marker
            return 0;
        });
        EXPECT_EQ(code, 0) << "(-1: hung)";
    }
}

// A regular session file is read whole whatever its size, so a large one
// still guards the writes that follow it.
TEST_F(SessionFaults, LargeSessionFilesAreReadWhole) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    for (std::size_t size : {mib, mib + 1, 2 * mib}) {
        SCOPED_TRACE(size);
        const Session stored = sample_session("a1", 2000);
        std::string text = session_to_json(stored);
        text += std::string(size - text.size(), ' ');
        put("dovrin-session.json", text);
        EXPECT_EQ(load_session(), stored);

        // Something is stored, so the all-null expectation does not hold.
        WriteSessionArgs guarded = args_of(sample_session("a2", 3000));
        guarded.expected_session = SessionWriteGuard{};
        auto r = write_session_credential(guarded);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "session changed");
        // Same identity, new tokens, an earlier expiry: declined, untouched.
        EXPECT_TRUE(write_session_credential(args_of(sample_session("a3", 1500))));
        EXPECT_EQ(get("dovrin-session.json"), text);
    }
}

TEST_F(SessionFaults, WriteReplacesASpecialSessionFileWithoutWaitingOnIt) {
    // The freshness guard reads the stored file under the lock: a FIFO there
    // must not keep the lock held for ever.
    auto path = file("dovrin-session.json");
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        stdfs::remove_all(path);
        if (fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else stdfs::create_symlink("/dev/zero", path);
        int code = run_in_child([&] { return write_session_credential(args_of(sample_session())) ? 0 : 1; });
        ASSERT_EQ(code, 0) << "(-1: hung)";
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(path)));
        EXPECT_EQ(stored_token(), "a1");
    }
}

// ---- planted links and stale files ------------------------------------------

TEST_F(SessionFaults, WhateverStandsAtTheTemporaryNameIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path& tmp)> plant;
        bool victim_exists;  // before and after: the victim must keep its text
    };
    const std::vector<Case> cases = {
        {"link to another user's file", [&](const stdfs::path& tmp) { stdfs::create_symlink(victim, tmp); }, true},
        {"dangling link", [&](const stdfs::path& tmp) { stdfs::create_symlink(victim, tmp); }, false},
        {"stale file readable by all",
         [&](const stdfs::path& tmp) {
             std::ofstream(tmp) << "stale";
             ::chmod(tmp.c_str(), 0666);
         },
         false},
        {"FIFO", [&](const stdfs::path& tmp) { (void)::mkfifo(tmp.c_str(), 0666); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(file("dovrin-session.json"));
        stdfs::remove(victim);
        if (c.victim_exists) {
            std::ofstream(victim) << "theirs";
            give_to_nobody(victim);
        }
        // The temporary file is named after the writing process: plant it in
        // the child that writes.
        int code = run_in_child([&] {
            auto tmp = file("dovrin-session.tmp." + std::to_string(::getpid()));
            c.plant(tmp);
            give_to_nobody(tmp);
            return write_session_credential(args_of(sample_session())) ? 0 : 1;
        });
        ASSERT_EQ(code, 0) << "(-1: hung)";
        auto path = file("dovrin-session.json");
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(path)));
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(stored_token(), "a1");
        EXPECT_EQ(stdfs::exists(victim), c.victim_exists);
        if (c.victim_exists) {
            std::ifstream in(victim);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
        }
        EXPECT_EQ(tmp_files(dir), std::vector<std::string>{});
    }
}

TEST_F(SessionFaults, LinksAtTheMarkerAuditAndLockNamesAreNotFollowed) {
    struct Case {
        const char* name;
        std::function<void()> act_and_check;
    };
    const std::vector<Case> cases = {
        {"dovrin-session.logout",
         [&] {
             // The marker is put in place by a rename, which replaces the
             // link itself and leaves its target alone.
             ASSERT_TRUE(clear_session_credential());
             EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(file("dovrin-session.logout"))));
             EXPECT_FALSE(get("dovrin-session.logout").empty());
         }},
        {"dovrin-session.audit.jsonl",
         [&] {
             ASSERT_TRUE(clear_session_credential());  // a lost audit line is no failure
             EXPECT_TRUE(is_link(file("dovrin-session.audit.jsonl")));
         }},
        {"dovrin-session.lock",
         [&] {
             auto a = try_lock_session();
             ASSERT_TRUE(std::holds_alternative<LockFailed>(a));
             EXPECT_EQ(std::get<LockFailed>(a).error.text(), "Too many levels of symbolic links (os error 40)");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        std::ofstream(victim) << "theirs";
        give_to_nobody(victim);
        stdfs::create_symlink(victim, file(c.name));
        give_to_nobody(file(c.name));
        c.act_and_check();
        std::ifstream in(victim);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "theirs");
    }
}

TEST_F(SessionFaults, FifoAtTheAuditNameDoesNotStallTheLogout) {
    ASSERT_EQ(::mkfifo(file("dovrin-session.audit.jsonl").c_str(), 0600), 0);
    int code = run_in_child([] { return clear_session_credential() ? 0 : 1; });
    EXPECT_EQ(code, 0) << "(-1: hung)";
    EXPECT_TRUE(exists("dovrin-session.logout"));
}

// ---- failures after the temporary file was made ------------------------------

TEST_F(SessionFaults, FailedWritesLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<std::expected<void, std::string>()> act;
        const char* rejection;
    };
    auto write = [] { return write_session_credential(args_of(sample_session())); };
    const std::vector<Case> cases = {
        {"session file name taken by a folder",
         [&] { stdfs::create_directories(file("dovrin-session.json") / "x"); }, write,
         "session io: Is a directory (os error 21)"},
        {"marker name taken by a folder", [&] { stdfs::create_directories(file("dovrin-session.logout")); },
         [] { return clear_session_credential(); }, "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove_all(dir);
        stdfs::create_directories(dir);
        c.prepare();
        auto r = c.act();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.rejection);
        EXPECT_EQ(tmp_files(dir), std::vector<std::string>{});
    }
}

// A file size limit cuts a write short, as a full disk does, on any file system.
TEST_F(SessionFaults, WriteCutShortBySizeLimitKeepsTheStoreAsItWas) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    int code = run_in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit fsize {64, 64};  // less than one session record
        ::setrlimit(RLIMIT_FSIZE, &fsize);
        auto r = write_session_credential(args_of(sample_session("a2", 2000)));
        if (r || r.error() != "session io: File too large (os error 27)") return 1;
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(stored_token(), "a1");
    EXPECT_EQ(tmp_files(dir), std::vector<std::string>{});
}

TEST_F(SessionFaults, AuditLineIsAppendedWholeOrNotAtAll) {
    ASSERT_TRUE(clear_session_credential());
    const std::string first = get("dovrin-session.audit.jsonl");
    ASSERT_EQ(std::count(first.begin(), first.end(), '\n'), 1);
    // Room for none, or for a fragment of the next line.
    for (std::size_t room : {std::size_t{0}, std::size_t{20}}) {
        SCOPED_TRACE(room);
        int code = run_in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit fsize {first.size() + room, first.size() + room};
            ::setrlimit(RLIMIT_FSIZE, &fsize);
            return clear_session_credential() ? 0 : 1;  // a lost line is no failure
        });
        EXPECT_EQ(code, 0);
        EXPECT_EQ(get("dovrin-session.audit.jsonl"), first);
    }
    // The next logout's line stands on its own.
    ASSERT_TRUE(clear_session_credential());
    auto audit = get("dovrin-session.audit.jsonl");
    ASSERT_TRUE(audit.starts_with(first));
    auto second = audit.substr(first.size());
    ASSERT_TRUE(second.ends_with("\n"));
    EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1);
    EXPECT_TRUE(json::parse(second.substr(0, second.size() - 1)));
}

// ---- a full disk --------------------------------------------------------------

// The runtime folder on a tiny tmpfs that a filler file has filled up.
class FullDisk : public SessionFaults {
protected:
    void SetUp() override {
        SessionFaults::SetUp();
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs for the full-disk cases (" << std::strerror(errno)
                         << "); they need root";
        }
        mounted = true;
    }
    void TearDown() override {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        SessionFaults::TearDown();
    }
    void fill() {
        int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
        // The last partial page, byte by byte.
        while (::write(fd, "x", 1) > 0) {
        }
        ::close(fd);
    }
    void make_room() { stdfs::remove(file("filler")); }
    bool mounted = false;
};

TEST_F(FullDisk, LogoutThatCannotWriteTheMarkerChangesNothing) {
    for (bool stored : {false, true}) {
        SCOPED_TRACE(stored ? "a session stored" : "nothing stored");
        make_room();
        stdfs::remove(file("dovrin-session.json"));
        if (stored) {
            ASSERT_TRUE(write_session_credential(args_of(sample_session())));
        }
        fill();
        auto r = clear_session_credential();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "No space left on device (os error 28)");
        EXPECT_FALSE(exists("dovrin-session.logout"));
        EXPECT_EQ(tmp_files(dir), std::vector<std::string>{});
        EXPECT_EQ(load_session().has_value(), stored);
        if (!stored) {
            EXPECT_EQ(read_session_credential(), std::nullopt);  // not the logout view
            // A write that expects an empty store still finds one.
            make_room();
            auto args = args_of(sample_session());
            args.expected_session = SessionWriteGuard{};
            EXPECT_TRUE(write_session_credential(args));
        }
    }
}

TEST_F(FullDisk, WriteThatCannotBeStoredKeepsThePreviousSessionAndNoTemporaryFile) {
    ASSERT_TRUE(write_session_credential(args_of(sample_session())));
    fill();
    auto r = write_session_credential(args_of(sample_session("a2", 2000)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "session io: No space left on device (os error 28)");
    EXPECT_EQ(stored_token(), "a1");
    EXPECT_EQ(tmp_files(dir), std::vector<std::string>{});
}

}  // namespace
}  // namespace dovrin
