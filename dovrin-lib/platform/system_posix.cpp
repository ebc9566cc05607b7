// Process-wide facts on POSIX (Linux): profile folder, clocks, randomness,
// process identity, limits, thread names, standard streams.

#include "platform/random_faults.h"
#include "platform/system.h"
#include "text/utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dovrin::platform {

std::optional<std::filesystem::path> profile_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir)
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::vector<std::string> command_line(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::optional<std::filesystem::path> environment_path(const char* name) {
    if (const char* value = std::getenv(name)) return std::filesystem::path(value);
    return std::nullopt;
}

std::int64_t wall_clock_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

namespace {

std::atomic<int> failing_random_sources{0};

}  // namespace

void fail_random_sources(int count) { failing_random_sources.store(count, std::memory_order_relaxed); }

std::expected<void, OsError> fill_random(std::span<std::uint8_t> out) {
    // One source here: a system without getrandom (before Linux 3.17).
    if (failing_random_sources.load(std::memory_order_relaxed) > 0) return std::unexpected(OsError{ENOSYS});
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

namespace {

// getpid is a system call on every glibc since 2.25; the id is kept once
// read, and a forked child forgets the parent's before it can use it.
std::atomic<std::uint32_t> cached_pid{0};

void forget_pid_in_child() { cached_pid.store(0, std::memory_order_relaxed); }

[[maybe_unused]] const int pid_fork_hook = ::pthread_atfork(nullptr, nullptr, forget_pid_in_child);

}  // namespace

std::uint32_t process_id() {
    std::uint32_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<std::uint32_t>(::getpid());
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

namespace {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    // An executable replaced or removed while it runs (an update) reads as
    // "<path> (deleted)". The suffix is the kernel's, not part of the name,
    // unless a file of that very name still stands there.
    constexpr std::string_view deleted = " (deleted)";
    const std::string& text = p.native();
    if (text.ends_with(deleted)) {
        struct stat st {};
        if (::stat(text.c_str(), &st) != 0) p = text.substr(0, text.size() - deleted.size());
    }
    return p;
}

}  // namespace

std::string executable_name() {
    auto p = executable_path();
    if (!p || !p->has_filename()) return "unknown";
    return text::utf8_lossy(p->filename().native());
}

std::optional<std::filesystem::path> executable_dir() {
    auto p = executable_path();
    if (!p) return std::nullopt;
    return p->parent_path();
}

std::size_t raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // A limit of "unlimited" is taken as a large number.
    if (limit.rlim_cur == RLIM_INFINITY) return std::size_t{1} << 20;
    return static_cast<std::size_t>(limit.rlim_cur);
}

unsigned usable_cpu_count() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) == 0) {
        const int n = CPU_COUNT(&mask);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1u;
}

void release_free_memory() { (void)::malloc_trim(0); }

void set_current_thread_name(std::string_view name) {
    std::string cut(name.substr(0, 15));
    (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

void write_std(StdStream stream, std::string_view text) {
    const bool out = stream == StdStream::out;
    std::fflush(out ? stdout : stderr);
    const int fd = out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const auto n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace dovrin::platform
