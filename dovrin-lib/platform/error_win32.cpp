// Operating-system errors on Windows: system error codes and the system's
// own message texts.

#include "platform/error.h"
#include "platform/win32_text.h"

#include <windows.h>

namespace dovrin::platform {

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
bool OsError::is_held_open_elsewhere() const { return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION; }
OsError OsError::last() { return OsError{static_cast<int>(::GetLastError())}; }

}  // namespace dovrin::platform
