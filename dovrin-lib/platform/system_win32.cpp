// Process-wide facts on Windows: the known folder Profile, clocks,
// randomness, process identity, thread names, standard streams.

#include "platform/random_faults.h"
#include "platform/system.h"
#include "platform/win32_text.h"
#include "text/utf8.h"

#include <windows.h>
#include <bcrypt.h>
#include <knownfolders.h>
#include <ntsecapi.h>
#include <winternl.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace dovrin::platform {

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

namespace {

std::atomic<int> failing_random_sources{0};

// Both sources fill at most 4 GiB - 1 bytes a call.
template <class Fill>
bool fill_in_chunks(std::span<std::uint8_t> out, Fill fill) {
    for (std::size_t done = 0; done < out.size();) {
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        if (!fill(out.data() + done, chunk)) return false;
        done += chunk;
    }
    return true;
}

}  // namespace

void fail_random_sources(int count) { failing_random_sources.store(count, std::memory_order_relaxed); }

std::expected<void, OsError> fill_random(std::span<std::uint8_t> out) {
    const int failing = failing_random_sources.load(std::memory_order_relaxed);
    NTSTATUS status = static_cast<NTSTATUS>(0xC0000001);  // STATUS_UNSUCCESSFUL
    const bool preferred = failing < 1 && fill_in_chunks(out, [&](std::uint8_t* at, ULONG n) {
        status = ::BCryptGenRandom(nullptr, at, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        return BCRYPT_SUCCESS(status);
    });
    if (preferred) return {};
    const bool fallback = failing < 2 && fill_in_chunks(out, [](std::uint8_t* at, ULONG n) {
        return ::SystemFunction036(at, n) != FALSE;
    });
    if (fallback) return {};
    return std::unexpected(OsError{static_cast<int>(::RtlNtStatusToDosError(status))});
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
