#pragma once
// Fixtures shared by the test programs: a fresh temporary folder per test,
// environment variables pointed into it for the test's time, and whole-file
// reads and writes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin::test {

// A new, empty, owner-only folder "<prefix>-XXXXXX" under the system's
// temporary folder. It goes with everything in it when the object goes,
// also what a test left without write or search permission; a folder that
// cannot be made throws.
class TempDir {
public:
    explicit TempDir(std::string_view prefix = "dovrin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path path;
};

// Sets an environment variable (none: removes it; empty: sets it empty)
// until the object goes, then puts back what was there before. The value is
// a path so that a folder whose name is not ASCII reaches the variable whole
// on Windows too.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::filesystem::path>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::filesystem::path> saved_;
};

// Removes `path` and everything below it, entry by entry. A file that
// another process still holds open (on Windows, one that stays listed until
// that process has closed it) is tried again for up to two seconds instead
// of stalling the walk, as std::filesystem::remove_all can under Wine.
// False when something is left.
bool remove_tree(const std::filesystem::path& path);

// The whole file; "" when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Creates or truncates the file, and the folders on its way.
void write_text(const std::filesystem::path& path, std::string_view bytes);

}  // namespace dovrin::test
