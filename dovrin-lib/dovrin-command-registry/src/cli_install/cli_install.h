#pragma once
// Puts the product's command-line tool at a fixed place in the user's profile
// folder (~/.local/bin/dovrin here) at every start of the program, unless an
// identical copy is already there. The copy replaces the old file in one step:
// a temporary file in the same folder, flushed to disk, then renamed onto it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace dovrin {

// "dovrin" plus the platform's executable suffix: the installed file's name,
// and the name of the copy that ships next to the program.
std::string cli_tool_name();

// "dovrin-<arch>-<rest of the build target><suffix>": the name of the tool's
// build output in the source tree's "binaries" folder.
std::string cli_build_name();

// Installs the tool from the first readable of `resource_dir`/dovrin (only when
// a resource folder is given) and `source_dir`/binaries/<build name>. Answers
// the installed path when the tool is in place afterwards (copied now or
// already identical); none when there is no profile folder, no candidate can
// be read or the copy failed. Reports nothing.
std::optional<std::filesystem::path> install_cli(const std::optional<std::filesystem::path>& resource_dir,
                                                 const std::filesystem::path& source_dir);

// Copies the first readable candidate to `target` unless `target` already
// holds the same bytes. True when `target` holds those bytes afterwards.
bool install_first_candidate(std::span<const std::filesystem::path> candidates,
                             const std::filesystem::path& target);

// The same with an explicit counter for the temporary names. The process-wide
// counter starts at 0; tests pass their own to know which names are tried.
bool install_first_candidate(std::span<const std::filesystem::path> candidates,
                             const std::filesystem::path& target, std::atomic<std::uint64_t>& counter);

}  // namespace dovrin
