#pragma once
// Runs test code in a forked child with a time limit, for code that could
// hang or exhaust memory on a faulty store (POSIX only).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace dovrin::test {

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

}  // namespace dovrin::test
