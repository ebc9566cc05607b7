// Windows implementation of the platform layer. Text is UTF-8 inside the
// program and UTF-16 at the system boundary; paths are already UTF-16
// (std::filesystem::path holds wide text here).

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/system.h"
#include "platform/win32_text.h"
#include "text/utf8.h"

#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

namespace dovrin::platform {

// Invalid UTF-16 (a lone surrogate in a file name) becomes U+FFFD.
std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(wide.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int size = static_cast<int>(utf8.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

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

// Their values in the system's enumeration; the MinGW headers declare them
// only for a version number that no _WIN32_WINNT takes.
constexpr auto file_disposition_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr auto file_rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// The length of the whole range of bytes a lock covers: every bit set in
// both halves, whatever the file's size.
constexpr DWORD whole_range = 0xFFFFFFFF;

}  // namespace

// ---- errors ---------------------------------------------------------------

std::string OsError::text() const {
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
        static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message;
    if (n > 0 && buffer != nullptr) message.assign(buffer, n);
    if (buffer != nullptr) ::LocalFree(buffer);
    // The system ends its messages with a line break.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) message.pop_back();
    std::string out = message.empty() ? "Unknown error" : narrow(message);
    return out + " (os error " + std::to_string(code) + ")";
}

bool OsError::is_not_found() const {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
            return true;
        default:
            return false;
    }
}

bool OsError::is_already_exists() const { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }
bool OsError::is_missing_folder() const { return code == ERROR_PATH_NOT_FOUND || code == ERROR_FILE_NOT_FOUND; }
OsError OsError::last() { return OsError{static_cast<int>(::GetLastError())}; }

// ---- files ----------------------------------------------------------------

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

Result<void> write_file(const fs::path& path, std::string_view data, unsigned mode) {
    auto file = open_for_write(path, OpenMode::CreateOrTruncate, mode);
    if (!file) return std::unexpected(file.error());
    return file->write_all(data);
}

Result<void> write_file_with_mode(const fs::path& path, std::string_view data, unsigned mode) {
    return write_file(path, data, mode);
}

Result<void> set_mode(const fs::path&, unsigned) { return {}; }

Result<void> rename_file(const fs::path& from, const fs::path& to) {
    {
        auto file = open_file(from, DELETE | SYNCHRONIZE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (!file) return std::unexpected(file.error());
        // The new name as a full path; the structure ends in it.
        const std::wstring target = std::filesystem::absolute(to).native();
        const std::size_t name_bytes = target.size() * sizeof(wchar_t);
        std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name_bytes);
        std::memcpy(info->FileName, target.data(), name_bytes);
        if (::SetFileInformationByHandle(handle_of(*file), file_rename_info_ex, info, static_cast<DWORD>(buffer.size())))
            return {};
        if (!unsupported(::GetLastError())) return last_error();
    }
    // Without POSIX semantics a reader that holds `to` open makes this fail.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return last_error();
    return {};
}

Result<void> remove_file(const fs::path& path) {
    {
        // The link itself, not its target, as unlink(2) does.
        auto file = open_file(path, DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
        if (!file) return std::unexpected(file.error());
        FILE_DISPOSITION_INFO_EX info{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
        if (::SetFileInformationByHandle(handle_of(*file), file_disposition_info_ex, &info, sizeof info)) return {};
        if (!unsupported(::GetLastError())) return last_error();
    }
    if (!::DeleteFileW(path.c_str())) return last_error();
    return {};
}

bool entry_exists(const fs::path& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// ---- locks ----------------------------------------------------------------

Result<void> try_lock_exclusive(const File& file) {
    OVERLAPPED at{};
    if (!::LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, whole_range,
                      whole_range, &at))
        return last_error();
    return {};
}

void unlock(const File& file) {
    // A second unlock of the same range tells whether a lock was left (it
    // answers "not locked" when none was); either way nothing more is done.
    if (::UnlockFile(handle_of(file), 0, 0, whole_range, whole_range))
        (void)::UnlockFile(handle_of(file), 0, 0, whole_range, whole_range);
}

// ---- system ---------------------------------------------------------------

std::optional<std::filesystem::path> profile_dir() {
    wchar_t* folder = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &folder)) && folder != nullptr && *folder)
        out = std::filesystem::path(folder);
    ::CoTaskMemFree(folder);
    return out;
}

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    ::LocalFree(wide);
    return out;
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    std::wstring wide_name(name, name + std::strlen(name));  // names are ASCII
    const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        // Set but empty answers 0 as well, without an error.
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::filesystem::path();
    }
    std::wstring value(size, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(n);
    return std::filesystem::path(value);
}

std::int64_t wall_clock_ms() {
    FILETIME ft{};
    ::GetSystemTimePreciseAsFileTime(&ft);
    // 100-nanosecond ticks since 1601-01-01 UTC.
    const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::uint64_t unix_epoch = 116'444'736'000'000'000ULL;
    if (ticks < unix_epoch) return 0;
    return static_cast<std::int64_t>((ticks - unix_epoch) / 10'000);
}

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
            std::abort();  // no safe fallback for a missing random source
        done += chunk;
    }
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

namespace {

std::optional<std::filesystem::path> executable_path() {
    // The path may be longer than MAX_PATH: grow until it fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        if (buffer.size() >= 32768 * 2) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::string executable_name() {
    auto p = executable_path();
    if (!p || !p->has_filename()) return "unknown";
    return narrow(p->filename().native());
}

std::optional<std::filesystem::path> executable_dir() {
    auto p = executable_path();
    if (!p) return std::nullopt;
    return p->parent_path();
}

// Windows sets no per-process count of open handles; memory is the limit.
std::size_t raise_open_file_limit() { return std::size_t{1} << 20; }

unsigned usable_cpu_count() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1u;
}

void release_free_memory() {
    // The C runtime's heap gives its free blocks back to the system.
    (void)::_heapmin();
}

void write_std(StdStream stream, std::string_view text) {
    const bool out = stream == StdStream::out;
    std::fflush(out ? stdout : stderr);
    HANDLE handle = ::GetStdHandle(out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    DWORD console_mode = 0;
    if (::GetConsoleMode(handle, &console_mode)) {
        const std::wstring wide = widen(text::utf8_lossy(text));
        const wchar_t* at = wide.data();
        for (std::size_t left = wide.size(); left > 0;) {
            DWORD written = 0;
            if (!::WriteConsoleW(handle, at, static_cast<DWORD>(std::min<std::size_t>(left, 8192)), &written, nullptr) ||
                written == 0)
                return;
            at += written;
            left -= written;
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 20));
        if (!::WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

void set_current_thread_name(std::string_view name) {
    // Looked up at run time: systems before Windows 10 1607 lack it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    std::wstring wide;
    const int size = static_cast<int>(name.size());
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0);
    wide.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), n);
    (void)set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace dovrin::platform
