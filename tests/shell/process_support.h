// Child processes for the program's tests: started with their own output
// files and environment, stopped by the test if they are still running; and
// Xvfb on a display number of its own choosing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

namespace dovrin::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
bool wait_until(std::chrono::milliseconds limit, F&& done) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A child process started by the test, stopped by it if still running.
class Child {
public:
    // `fd3`, when given, becomes the child's descriptor 3.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
          const fs::path& err, int fd3 = -1) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    ~Child() {
        if (running()) {
            kill(pid_, SIGTERM);
            wait_exit(5s);
            if (running()) {
                kill(pid_, SIGKILL);
                wait_exit(5s);
            }
        }
    }

    bool started() const { return pid_ > 0; }
    bool signal(int sig) { return running() && kill(pid_, sig) == 0; }
    bool running() { return pid_ > 0 && !status_ && (poll_exit(), !status_); }

    // The exit status, once the process has ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        wait_until(limit, [&] { return poll_exit(), status_.has_value(); });
        return status_;
    }

private:
    void poll_exit() {
        if (pid_ <= 0 || status_) return;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    pid_t pid_ = -1;
    std::optional<int> status_;
};

inline std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set,
                                                 const std::vector<std::string>& unset) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
        for (const auto& [k, v] : set) drop = drop || k == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& [k, v] : set) env.push_back(k + "=" + v);
    return env;
}

// Starts Xvfb on a display number that it picks itself (so tests running at
// the same time never race for one) and answers that number. `screen` is
// width x height x depth.
inline std::optional<int> start_xvfb(std::optional<Child>& xvfb, const std::vector<std::string>& env,
                                     const fs::path& dir, const std::string& screen = "1920x1080x24") {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    xvfb.emplace(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"}, env,
        dir / "xvfb.out", dir / "xvfb.err", fds[1]);
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && number.find('\n') == std::string::npos) {
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buffer[32];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) return std::nullopt;
    return std::stoi(number);
}

}  // namespace dovrin::test
