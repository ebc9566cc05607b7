#include "session/test_env.h"

#include <fstream>
#include <sys/stat.h>

namespace dovrin::test {

std::filesystem::path profile_runtime_dir(const std::filesystem::path& home) { return home / ".dovrin" / "runtime"; }

std::optional<unsigned> mode_bits(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_mode & 0777;
}

bool has_thread_named(std::string_view name) {
    const std::string_view kept = name.substr(0, 15);
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string n;
        std::getline(comm, n);
        if (n == kept) return true;
    }
    return false;
}

std::string os_text(Failure failure) {
    switch (failure) {
        case Failure::MissingFolder: return "No such file or directory (os error 2)";
        case Failure::FolderInTheWay: return "Is a directory (os error 21)";
        case Failure::FileInTheWay: return "File exists (os error 17)";
    }
    return {};
}

}  // namespace dovrin::test
