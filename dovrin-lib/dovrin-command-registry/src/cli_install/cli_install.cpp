#include "cli_install/cli_install.h"

#include "platform/fs.h"
#include "platform/system.h"

#include <string_view>
#include <vector>

namespace dovrin {

namespace fs = std::filesystem;

namespace {

// One counter per process: together with the process id it keeps the
// temporary names of concurrent installs (threads or processes) apart.
std::atomic<std::uint64_t> install_counter{0};

// The installed tool is a program the user runs from their PATH.
constexpr unsigned tool_mode = 0755;
constexpr unsigned folder_mode = 0755;

// Opens a fresh temporary file in `folder`, stepping the counter past names
// that are already taken (left over by a crashed install, or another
// instance's). Any other failure ends the attempt.
std::optional<platform::TemporaryFile> open_temporary(const fs::path& folder, std::atomic<std::uint64_t>& counter) {
    const std::string pid = std::to_string(platform::process_id());
    for (;;) {
        const std::uint64_t n = counter.fetch_add(1);
        fs::path path = folder / (".dovrin-cli-install-" + pid + "-" + std::to_string(n) + ".tmp");
        auto file = platform::open_for_write(path, platform::OpenMode::CreateNew, tool_mode);
        if (file) return platform::TemporaryFile{std::move(*file), std::move(path)};
        if (!file.error().is_already_exists()) return std::nullopt;
    }
}

}  // namespace

std::string cli_tool_name() { return "dovrin" + std::string(platform::executable_suffix); }

std::string cli_build_name() {
    const std::string_view triple = platform::build_target;
    const auto dash = triple.find('-');
    const std::string_view arch = triple.substr(0, dash);
    const std::string_view rest = dash == std::string_view::npos ? std::string_view{} : triple.substr(dash + 1);
    return "dovrin-" + std::string(arch) + "-" + std::string(rest) + std::string(platform::executable_suffix);
}

bool install_first_candidate(std::span<const fs::path> candidates, const fs::path& target,
                             std::atomic<std::uint64_t>& counter) {
    // The first readable candidate is the source, whatever happens later.
    std::optional<std::string> source;
    for (const auto& candidate : candidates) {
        if (auto bytes = platform::read_file(candidate)) {
            source = std::move(*bytes);
            break;
        }
    }
    if (!source) return false;

    // An identical copy is left untouched, modification time included.
    if (auto installed = platform::read_file(target); installed && *installed == *source) return true;

    const fs::path folder = target.parent_path();
    if (!folder.empty() && !platform::create_directories(folder, folder_mode)) return false;

    auto temporary = open_temporary(folder.empty() ? fs::path(".") : folder, counter);
    if (!temporary) return false;
    // On a failure the old target is still whole; only our own temporary
    // file goes.
    return platform::replace_file(target, *source, std::move(*temporary), platform::Flush::yes).has_value();
}

bool install_first_candidate(std::span<const fs::path> candidates, const fs::path& target) {
    return install_first_candidate(candidates, target, install_counter);
}

std::optional<fs::path> install_cli(const std::optional<fs::path>& resource_dir, const fs::path& source_dir) {
    const auto profile = platform::profile_dir();
    if (!profile) return std::nullopt;

    const fs::path target = *profile / ".local" / "bin" / cli_tool_name();
    std::vector<fs::path> candidates;
    if (resource_dir) candidates.push_back(*resource_dir / cli_tool_name());
    candidates.push_back(source_dir / "binaries" / cli_build_name());

    if (install_first_candidate(candidates, target)) return target;
    return std::nullopt;
}

}  // namespace dovrin
