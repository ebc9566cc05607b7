// Files on POSIX: descriptors opened with O_CLOEXEC, rename(2), unlink(2).

#include "platform/fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace dovrin::platform {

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

Result<void> create_private_directory(const fs::path& dir) {
    // The folders above are everyone's (~/.local/share): mkdir's 0777, less
    // the umask, as any program would make them.
    if (auto r = create_directories(dir.parent_path(), 0777); !r) return r;
    if (auto r = create_directories(dir, owner_only_dir); !r) return r;
    return set_mode(dir, owner_only_dir);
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

}  // namespace dovrin::platform
