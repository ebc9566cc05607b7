// POSIX implementation of the platform layer.

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/system.h"
#include "text/utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace dovrin::platform {

// ---- errors ---------------------------------------------------------------

std::string OsError::text() const {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* msg = strerror_r(code, buf, sizeof buf);
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

bool OsError::is_not_found() const { return code == ENOENT; }
bool OsError::is_already_exists() const { return code == EEXIST; }
bool OsError::is_missing_folder() const { return code == ENOENT || code == ENOTDIR; }
OsError OsError::last() { return OsError{errno}; }

// ---- files ----------------------------------------------------------------

namespace {

int fd_of(const File& file) { return static_cast<int>(file.native()); }

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(fd_of(*this));
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (is_open()) ::close(fd_of(*this));
}

Result<void> File::write_all(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd_of(*this), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        if (n == 0) return std::unexpected(OsError{EIO});
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> File::append_whole(std::string_view data) {
    ssize_t n;
    do n = ::write(fd_of(*this), data.data(), data.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(OsError::last());
    if (static_cast<size_t>(n) == data.size()) return {};
    // A short write (full disk, file size limit): under O_APPEND the offset
    // now sits at the end of our fragment, so the old length is just before it.
    off_t end = ::lseek(fd_of(*this), 0, SEEK_CUR);
    if (n > 0 && end >= n) (void)::ftruncate(fd_of(*this), end - n);
    return std::unexpected(OsError{EIO});
}

Result<void> File::close() {
    int fd = static_cast<int>(release());
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(OsError::last());
    return {};
}

Result<void> File::set_mode(unsigned mode) {
    if (::fchmod(fd_of(*this), static_cast<mode_t>(mode)) != 0) return std::unexpected(OsError::last());
    return {};
}

Result<void> File::sync() {
    if (::fsync(fd_of(*this)) != 0) return std::unexpected(OsError::last());
    return {};
}

Result<File> open_for_write(const fs::path& path, OpenMode how, unsigned mode, Links links) {
    int flags = O_CLOEXEC | O_CREAT;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    switch (how) {
        case OpenMode::CreateOrTruncate: flags |= O_WRONLY | O_TRUNC; break;
        case OpenMode::CreateNew: flags |= O_WRONLY | O_EXCL; break;
        case OpenMode::CreateOrOpen: flags |= O_RDWR; break;
        case OpenMode::Append: flags |= O_WRONLY | O_APPEND | O_NONBLOCK; break;
    }
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(OsError::last());
    return File(fd);
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    File file(fd);
    std::string out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<std::string> read_regular_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::last());
    File file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
    if (S_ISDIR(st.st_mode)) return std::unexpected(OsError{EISDIR});
    if (!S_ISREG(st.st_mode)) return std::unexpected(OsError{EINVAL});
    const auto size = static_cast<std::size_t>(st.st_size);
    // One byte more than the size asked for: a read that stops at exactly the
    // size the file reported has met its end, without a further read that
    // only returns 0. A file that grows meanwhile is read on to its end.
    std::string out(size + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(OsError::last());
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
        if (got < out.size()) {
            if (got == size) break;
            continue;
        }
        out.resize(out.size() * 2);
    }
    out.resize(got);
    return out;
}

Result<void> create_directories(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    auto is_dir = [&] {
        struct stat st {};
        return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
    int err = errno;
    if (err == ENOENT && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = create_directories(dir.parent_path(), mode); !r) return r;
        if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) return {};
        err = errno;
    }
    // Whoever made it (we earlier, or another process just now), a folder
    // standing there is what was asked for.
    if (is_dir()) return {};
    return std::unexpected(OsError{err});
}

Result<void> write_file(const fs::path& path, std::string_view data, unsigned mode) {
    auto file = open_for_write(path, OpenMode::CreateOrTruncate, mode);
    if (!file) return std::unexpected(file.error());
    return file->write_all(data);
}

Result<void> write_file_with_mode(const fs::path& path, std::string_view data, unsigned mode) {
    auto file = open_for_write(path, OpenMode::CreateOrTruncate, mode);
    if (!file) return std::unexpected(file.error());
    if (auto r = file->set_mode(mode); !r) return r;
    return file->write_all(data);
}

Result<void> set_mode(const fs::path& path, unsigned mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return std::unexpected(OsError::last());
    return {};
}

Result<void> rename_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
}

Result<void> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
}

bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// ---- locks ----------------------------------------------------------------

Result<void> try_lock_exclusive(const File& file) {
    if (::flock(fd_of(file), LOCK_EX | LOCK_NB) != 0) return std::unexpected(OsError::last());
    return {};
}

void unlock(const File& file) { (void)::flock(fd_of(file), LOCK_UN); }

// ---- system ---------------------------------------------------------------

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

void fill_random(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no safe fallback for a missing random source
        }
        done += static_cast<size_t>(n);
    }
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

}  // namespace dovrin::platform
