#include "support/temp_dir.h"

#include "platform/system.h"
#include "support/env.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dovrin::test {

namespace fs = std::filesystem;

namespace {

fs::path make_temp_dir(std::string_view prefix) {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device seed;
    std::mt19937_64 rng(seed());
    const fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(prefix);
        name += '-';
        for (int i = 0; i < 6; ++i) name += letters[rng() % (sizeof letters - 1)];
        std::error_code ec;
        // create_directory is false for a name that is taken: try another.
        if (fs::create_directory(base / name, ec)) {
            fs::permissions(base / name, fs::perms::owner_all, fs::perm_options::replace);
            return base / name;
        }
        if (ec) throw fs::filesystem_error("cannot make a temporary folder", base / name, ec);
    }
    throw std::runtime_error("no free temporary folder name for " + std::string(prefix));
}

// Lets the owner into every folder below `dir` again, so that it can go.
void open_up(const fs::path& dir) {
    std::error_code ec;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
}

// One pass over the tree, deepest entries first; true when nothing is left.
// A folder's entries are listed before any of them goes, so that the walk
// never reads a folder while it takes entries out of it.
bool remove_once(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (status.type() == fs::file_type::not_found) return true;
    if (ec) return false;
    if (status.type() == fs::file_type::directory) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
        for (const auto& entry : entries) remove_once(entry);
    }
    fs::remove(path, ec);
    return !ec;
}

}  // namespace

bool remove_tree(const fs::path& path) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (remove_once(path)) return true;
        open_up(path);
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TempDir::TempDir(std::string_view prefix) : path(make_temp_dir(prefix)) {}

TempDir::~TempDir() { remove_tree(path); }

ScopedEnv::ScopedEnv(std::string name, const std::optional<fs::path>& value)
    : name_(std::move(name)), saved_(platform::environment_path(name_.c_str())) {
    detail::put_env(name_, value);
}

ScopedEnv::~ScopedEnv() { detail::put_env(name_, saved_); }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace dovrin::test
