#pragma once
// Operating-system errors as the rest of the program shows them.

#include <string>

namespace dovrin::platform {

// An error code reported by the operating system (errno on POSIX).
struct OsError {
    int code = 0;

    // The system's message, then " (os error N)":
    // "No such file or directory (os error 2)".
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool is_not_found() const;
    [[nodiscard]] bool is_already_exists() const;
    // A folder on the way is missing or is not a folder (ENOENT, ENOTDIR).
    [[nodiscard]] bool is_missing_folder() const;
    // Refused while another program has the file open in a way that stops
    // the operation: on Windows access denied or a sharing violation (5, 32),
    // which pass once that program closes it; never on POSIX.
    [[nodiscard]] bool is_held_open_elsewhere() const;

    static OsError last();  // the calling thread's last error
};

}  // namespace dovrin::platform
