#include "session/test_env.h"

#include "platform/error.h"
#include "platform/system.h"

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <stdexcept>

namespace dovrin::testing {

std::filesystem::path make_temp_dir(const char* prefix) {
    static unsigned long long made = 0;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(prefix) + "-" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(stamp) + "-" + std::to_string(made++));
    if (!std::filesystem::create_directory(dir)) throw std::runtime_error("temporary folder exists");
    return dir;
}

namespace {

std::wstring wide(const char* name) { return std::wstring(name, name + std::char_traits<char>::length(name)); }

}  // namespace

void set_env(const char* name, const std::filesystem::path& value) {
    ::SetEnvironmentVariableW(wide(name).c_str(), value.c_str());
}

void unset_env(const char* name) { ::SetEnvironmentVariableW(wide(name).c_str(), nullptr); }

std::filesystem::path profile_runtime_dir(const std::filesystem::path&) {
    return *platform::profile_dir() / ".dovrin" / "runtime";
}

std::optional<unsigned> mode_bits(const std::filesystem::path&) { return std::nullopt; }

bool has_thread_named(std::string_view name) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) return false;
    const std::wstring wanted(name.begin(), name.end());  // ASCII names
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    bool found = false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (bool more = ::Thread32First(snapshot, &entry); more && !found; more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != ::GetCurrentProcessId()) continue;
        HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        PWSTR description = nullptr;
        if (SUCCEEDED(get_description(thread, &description)) && description != nullptr) {
            found = wanted == description;
            ::LocalFree(description);
        }
        ::CloseHandle(thread);
    }
    ::CloseHandle(snapshot);
    return found;
}

// The messages are the system's own (Wine words them differently from
// Windows); the codes are what the tests pin.
std::string os_text(Failure failure) {
    switch (failure) {
        case Failure::MissingFolder: return platform::OsError{ERROR_PATH_NOT_FOUND}.text();
        case Failure::FolderInTheWay: return platform::OsError{ERROR_ACCESS_DENIED}.text();
        case Failure::FileInTheWay: return platform::OsError{ERROR_ALREADY_EXISTS}.text();
    }
    return {};
}

}  // namespace dovrin::testing
