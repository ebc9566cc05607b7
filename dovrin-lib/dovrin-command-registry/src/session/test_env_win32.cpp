#include "session/test_env.h"

#include "platform/error.h"
#include "platform/system.h"

#include <windows.h>
#include <tlhelp32.h>

namespace dovrin::test {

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

}  // namespace dovrin::test
