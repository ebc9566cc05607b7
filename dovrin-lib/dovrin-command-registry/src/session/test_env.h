#pragma once
// What the session tests need from the system, one file per system
// (test_env_posix.cpp, test_env_win32.cpp): where the store's folder lands,
// permission bits, thread names, and the error texts of the failures the
// tests provoke. Temporary folders and variables are tests/support's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin::test {

// Where the session store's folder is for a test fixture whose HOME is
// `home`: in that folder on POSIX, in the known folder Profile on Windows
// (which no variable moves).
std::filesystem::path profile_runtime_dir(const std::filesystem::path& home);

// The permission bits of a file or folder; none where the system has none.
std::optional<unsigned> mode_bits(const std::filesystem::path& path);

// Whether a thread of this process carries `name`, as the system keeps it
// (cut to 15 bytes on Linux).
bool has_thread_named(std::string_view name);

enum class Failure {
    MissingFolder,  // opening a file in a folder that is not there
    FolderInTheWay, // writing or replacing a file whose name a folder holds
    FileInTheWay,   // making a folder whose name a file holds
};

// The system's error text for the failure, " (os error N)" included.
std::string os_text(Failure failure);

}  // namespace dovrin::test
