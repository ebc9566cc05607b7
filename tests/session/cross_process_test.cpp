// The session lock and files across real processes: util-linux flock holds
// the lock file, the dovrin-invoke harness runs the commands as the program
// would.

#include "session/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace dovrin {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output

    // Waits for the child and returns its exit code and what it printed.
    std::pair<int, std::string> finish() {
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        ::close(out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
    }
};

Child spawn(const std::vector<std::string>& argv) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    return Child{pid, fds[0]};
}

std::string harness() { return DOVRIN_BUILD_DIR "/tests/dovrin-invoke"; }

std::string write_payload(const std::string& token, std::int64_t expires, const std::string& user) {
    return R"({"accessToken":")" + token + R"(","refreshToken":"r","expiresAt":)" + std::to_string(expires) +
           R"(,"userKey":")" + user + R"(","scopes":["s"],"updatedBy":"test"})";
}

class CrossProcess : public ::testing::Test {
protected:
    // Holds the lock with util-linux flock for `seconds`; returns once held.
    Child hold_lock(double seconds) {
        auto lock = (dir / "dovrin-session.lock").string();
        auto holder = spawn({"flock", "--exclusive", lock, "sh", "-c",
                             "echo held; sleep " + std::to_string(seconds)});
        char c;
        EXPECT_EQ(::read(holder.out, &c, 1), 1);  // "held" printed under the lock
        return holder;
    }

    test::TempDir temp_dir{"dovrin-xproc"};
    fs::path dir = temp_dir.path;
    test::ScopedEnv runtime_env{"DOVRIN_SESSION_RUNTIME_DIR", dir};
};

TEST_F(CrossProcess, WriteGivesUpAfterFiveSecondsWhileAnotherProcessHoldsTheLock) {
    auto holder = hold_lock(6);
    auto start = Clock::now();
    auto [code, out] = spawn({harness(), "write_session_credential", write_payload("a", 1, "u")}).finish();
    auto waited = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "reject \"session lock busy\"\n");
    EXPECT_GE(waited, 5.0);
    EXPECT_LT(waited, 5.5);  // the last attempt starts at most one poll after the deadline
    EXPECT_FALSE(fs::exists(dir / "dovrin-session.json"));
    holder.finish();
}

TEST_F(CrossProcess, WaitingWriteGoesThroughSoonAfterRelease) {
    auto holder = hold_lock(1);
    auto writer = spawn({harness(), "write_session_credential", write_payload("a", 1, "u")});
    auto [holder_code, _] = holder.finish();
    auto released = Clock::now();
    auto [code, out] = writer.finish();
    auto after = std::chrono::duration<double>(Clock::now() - released).count();
    EXPECT_EQ(holder_code, 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "resolve null\n");
    EXPECT_LT(after, 0.35);  // next poll within 50 ms, plus the write and process exit
    EXPECT_TRUE(fs::exists(dir / "dovrin-session.json"));
}

TEST_F(CrossProcess, LogoutWhileLockedIsRejected) {
    auto holder = hold_lock(6);
    auto [code, out] = spawn({harness(), "clear_session_credential"}).finish();
    EXPECT_EQ(out, "reject \"session lock busy\"\n");
    EXPECT_FALSE(fs::exists(dir / "dovrin-session.logout"));
    holder.finish();
}

TEST_F(CrossProcess, ReaderBesideTwoWritersNeverSeesAPartialFile) {
    auto path = dir / "dovrin-session.json";
    auto writer = [&](std::string user) {
        // Alternating identities so that every write replaces the file.
        std::string script = "i=0; while [ $i -lt 60 ]; do " + harness() + " write_session_credential '" +
                             write_payload("t", 1, user + "-$((i%2))") + "' >/dev/null; i=$((i+1)); done";
        return spawn({"sh", "-c", script});
    };
    auto w1 = writer("one");
    auto w2 = writer("two");
    int reads = 0, sessions = 0;
    bool done = false;
    std::thread waiter([&] {
        w1.finish();
        w2.finish();
        done = true;
    });
    while (!done) {
        auto s = read_session_at(path);
        ++reads;
        if (s) ++sessions;
        else EXPECT_EQ(s.error().text, "No such file or directory (os error 2)");
    }
    waiter.join();
    EXPECT_GT(sessions, 0);
    EXPECT_TRUE(read_session_at(path));
    RecordProperty("reads", reads);
}

}  // namespace
}  // namespace dovrin
