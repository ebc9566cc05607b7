// Files on Windows: every handle shared for reading, writing and deletion
// and never inherited; paths are UTF-16 (std::filesystem::path holds wide
// text here).

#include "platform/fs.h"

#include "base/try.h"
#include "platform/win32_seams.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace dovrin::platform {

namespace {

HANDLE handle_of(const File& file) { return reinterpret_cast<HANDLE>(file.native()); }
NativeFile native_of(HANDLE handle) { return reinterpret_cast<NativeFile>(handle); }

Result<void> last_error() { return std::unexpected(OsError::last()); }

// Others may read, write, rename and delete every file the program has open:
// the session files are replaced and removed by other programs while this
// one reads them.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

Result<File> open_file(const fs::path& path, DWORD access, DWORD disposition, DWORD flags = 0) {
    // No security attributes: the handle is not inherited by started programs.
    HANDLE h = ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(OsError::last());
    return File(native_of(h));
}

// Where the system answers that it has no such information class (older
// Windows, Wine), the plain call is used instead.
bool unsupported(DWORD code) {
    return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION;
}

// Windows 10's POSIX-semantics rename and delete, which the build (for
// Windows 8 on) cannot take from the headers: the information classes, and
// FILE_RENAME_INFO and FILE_DISPOSITION_INFO_EX with their flags.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
struct RenameInfoEx {
    DWORD flags;
    HANDLE root_directory;
    DWORD file_name_length;
    WCHAR file_name[1];
};
constexpr DWORD rename_replace_if_exists = 0x1, rename_posix_semantics = 0x2;
struct DispositionInfoEx {
    DWORD flags;
};
constexpr DWORD disposition_delete = 0x1, disposition_posix_semantics = 0x2;

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::CloseHandle(handle_of(*this));
        handle_ = other.release();
    }
    return *this;
}

File::~File() {
    if (is_open()) ::CloseHandle(handle_of(*this));
}

Result<void> File::write_all(std::string_view data) {
    while (!data.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(handle_of(*this), data.data(), chunk, &written, nullptr)) return last_error();
        if (written == 0) return std::unexpected(OsError{ERROR_WRITE_FAULT});
        data.remove_prefix(written);
    }
    return {};
}

Result<void> File::append_whole(std::string_view data) {
    // Opened with append access only: each write lands at the end in one
    // piece. The file cannot be cut back from here, so a short write (a
    // full disk answers with a failure instead) is only reported.
    DWORD written = 0;
    if (!::WriteFile(handle_of(*this), data.data(), static_cast<DWORD>(data.size()), &written, nullptr))
        return last_error();
    if (written != data.size()) return std::unexpected(OsError{ERROR_WRITE_FAULT});
    return {};
}

Result<void> File::close() {
    HANDLE h = reinterpret_cast<HANDLE>(release());
    if (h != INVALID_HANDLE_VALUE && !::CloseHandle(h)) return last_error();
    return {};
}

Result<void> File::set_mode(unsigned) { return {}; }

Result<void> File::sync() {
    if (!::FlushFileBuffers(handle_of(*this))) return last_error();
    return {};
}

Result<File> open_for_write(const fs::path& path, OpenMode how, unsigned, Links) {
    switch (how) {
        case OpenMode::CreateOrTruncate: return open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
        case OpenMode::CreateNew: return open_file(path, GENERIC_WRITE, CREATE_NEW);
        case OpenMode::CreateOrOpen: return open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
        case OpenMode::Append: return open_file(path, FILE_APPEND_DATA, OPEN_ALWAYS);
    }
    return std::unexpected(OsError{ERROR_INVALID_PARAMETER});
}

namespace {

// Reads from the current position to the end; `expected` (the size the file
// reported) sizes the first buffer, and a file that grows is read on.
Result<std::string> read_to_end(const File& file, std::size_t expected) {
    std::string out(expected + 1, '\0');
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() * 2);
        DWORD n = 0;
        const DWORD room = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
        if (!::ReadFile(handle_of(file), out.data() + got, room, &n, nullptr)) {
            if (::GetLastError() == ERROR_BROKEN_PIPE) break;
            return std::unexpected(OsError::last());
        }
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
    auto file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) return std::unexpected(file.error());
    LARGE_INTEGER size{};
    const std::size_t expected = ::GetFileSizeEx(handle_of(*file), &size) ? static_cast<std::size_t>(size.QuadPart) : 0;
    return read_to_end(*file, expected);
}

Result<std::string> read_regular_file(const fs::path& path) {
    // A folder cannot be opened this way at all (access denied).
    auto file = open_file(path, GENERIC_READ, OPEN_EXISTING);
    if (!file) return std::unexpected(file.error());
    if (::GetFileType(handle_of(*file)) != FILE_TYPE_DISK) return std::unexpected(OsError{ERROR_INVALID_PARAMETER});
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(handle_of(*file), &size)) return std::unexpected(OsError::last());
    return read_to_end(*file, static_cast<std::size_t>(size.QuadPart));
}

Result<void> create_directories(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    auto is_dir = [&] {
        const DWORD attributes = ::GetFileAttributesW(dir.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    };
    if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
    DWORD err = ::GetLastError();
    if (err == ERROR_PATH_NOT_FOUND && dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto r = create_directories(dir.parent_path(), mode); !r) return r;
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return {};
        err = ::GetLastError();
    }
    // Whoever made it (we earlier, or another process just now), a folder
    // standing there is what was asked for.
    if (is_dir()) return {};
    return std::unexpected(OsError{static_cast<int>(err)});
}

// Folders under the profile inherit its access rights, which already keep
// other users out: nothing is added on top.
Result<void> create_private_directory(const fs::path& dir) { return create_directories(dir, 0); }

// Files take the rights of their folder: no mode to give.
Result<void> write_file_with_mode(const fs::path& path, std::string_view data, unsigned mode) {
    auto file = open_for_write(path, OpenMode::CreateOrTruncate, mode);
    if (!file) return std::unexpected(file.error());
    return file->write_all(data);
}

Result<void> set_mode(const fs::path&, unsigned) { return {}; }

namespace {

// Which way rename_file and remove_file take: tests force each (see
// win32_seams.h); the program always lets the system decide.
std::atomic<WaysToReplace> ways{WaysToReplace::automatic};

// POSIX semantics: the name goes at once, even while others have the file
// open. Windows 10 1607 and later; older systems and Wine answer "invalid
// parameter".
Result<void> rename_posix(const fs::path& from, const fs::path& to) {
    auto file = TRY(open_file(from, DELETE | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    // The new name as a full path; the structure ends in it.
    const std::wstring target = std::filesystem::absolute(to).native();
    const std::size_t name_bytes = target.size() * sizeof(wchar_t);
    std::vector<std::byte> buffer(sizeof(RenameInfoEx) + name_bytes);
    auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
    info->flags = rename_replace_if_exists | rename_posix_semantics;
    info->file_name_length = static_cast<DWORD>(name_bytes);
    std::memcpy(info->file_name, target.data(), name_bytes);
    if (!::SetFileInformationByHandle(handle_of(file), file_rename_info_ex, info, static_cast<DWORD>(buffer.size())))
        return last_error();
    return {};
}

// Without POSIX semantics another program's open handle on `to` makes this
// fail (access denied) until it is closed.
Result<void> rename_plain(const fs::path& from, const fs::path& to) {
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
    return {};
}

// The link itself, not its target, as unlink(2) does.
Result<void> remove_posix(const fs::path& path) {
    auto file = TRY(open_file(path, DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
    DispositionInfoEx info{disposition_delete | disposition_posix_semantics};
    if (!::SetFileInformationByHandle(handle_of(file), file_disposition_info_ex, &info, sizeof info))
        return last_error();
    return {};
}

// The name stays until the last open handle on the file is closed.
Result<void> remove_plain(const fs::path& path) {
    if (!::DeleteFileW(path.c_str())) return last_error();
    return {};
}

// The POSIX way where the system has it, else the plain one.
template <class Posix, class Plain>
Result<void> either_way(Posix posix, Plain plain) {
    const WaysToReplace way = ways.load(std::memory_order_relaxed);
    if (way != WaysToReplace::plain_only) {
        auto done = posix();
        if (done || way == WaysToReplace::posix_only || !unsupported(static_cast<DWORD>(done.error().code)))
            return done;
    }
    return plain();
}

}  // namespace

void force_ways_to_replace(WaysToReplace way) { ways.store(way, std::memory_order_relaxed); }

Result<void> rename_file(const fs::path& from, const fs::path& to) {
    return either_way([&] { return rename_posix(from, to); }, [&] { return rename_plain(from, to); });
}

Result<void> remove_file(const fs::path& path) {
    return either_way([&] { return remove_posix(path); }, [&] { return remove_plain(path); });
}

bool entry_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace dovrin::platform
