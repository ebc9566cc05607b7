#pragma once
// A fresh runtime directory per test, with DOVRIN_SESSION_RUNTIME_DIR and
// HOME pointed into it.

#include "session/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dovrin::testing {

class SessionDirTest : public ::testing::Test {
protected:
    std::filesystem::path file(std::string_view name) const { return dir / name; }
    void put(std::string_view name, std::string_view text) const { test::write_text(file(name), text); }
    std::string get(std::string_view name) const { return test::read_text(file(name)); }
    bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }

    test::TempDir temp_dir{"dovrin-session"};
    std::filesystem::path root = temp_dir.path, dir = root / "runtime";
    test::ScopedEnv runtime_env{"DOVRIN_SESSION_RUNTIME_DIR", dir.string()};
    test::ScopedEnv home_env{"HOME", (root / "home").string()};
};

inline constexpr int hung = -1;

// Runs `body` in a forked child and returns its exit code, or `hung` when it
// had not ended within `limit` (it is then killed). A child that dies of a
// signal (an abort, for one) gives 128 + the signal number, one that throws 125.
inline int run_in_child(const std::function<int()>& body, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pid_t pid = ::fork();
    if (pid == 0) {
#ifndef __SANITIZE_ADDRESS__
        // A reader without a bound must fail quickly here, not take the
        // machine's memory with it.
        struct rlimit as {std::size_t{1} << 30, std::size_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &as);
#endif
        // Whatever happens, the child ends here: an escaping exception must
        // not carry it on into the rest of the test program.
        int code = 125;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return hung;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline Session sample_session(std::string access = "a1", std::int64_t expires = 1000) {
    Session s;
    s.access_token = std::move(access);
    s.refresh_token = "r1";
    s.expires_at = expires;
    s.org_id = "o1";
    s.user_key = "u1:o1";
    s.scopes = {"pontal:code:read"};
    s.updated_at = 5;
    s.updated_by = "localhost";
    return s;
}

}  // namespace dovrin::testing
