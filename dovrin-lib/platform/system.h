#pragma once
// Process-wide facts: the user's profile folder, clocks, randomness,
// process identity and thread names.

#include "error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::platform {

// $HOME when set and non-empty, else the password database entry of the
// current user; none when neither gives a folder. On Windows the known
// folder Profile.
std::optional<std::filesystem::path> profile_dir();

// The program's arguments as UTF-8, the program's name first. Windows hands
// `argv` over in the ANSI code page; the arguments are then taken from the
// UTF-16 command line instead, so that no character is lost.
std::vector<std::string> command_line(int argc, char** argv);

// The value of an environment variable (possibly empty); none when unset.
std::optional<std::filesystem::path> environment_path(const char* name);

// Milliseconds since 1970-01-01 UTC from the wall clock; 0 before 1970.
std::int64_t wall_clock_ms();

using MonotonicClock = std::chrono::steady_clock;

// Fills `out` from the operating system's random source: getrandom; on
// Windows BCryptGenRandom, else SystemFunction036 over the same buffer. The
// error is the first source's when none gives the bytes.
[[nodiscard]] std::expected<void, OsError> fill_random(std::span<std::uint8_t> out);

// `count` bytes from the random source as lower-case hex, two characters a
// byte: secrets that travel as text (tokens, keys).
[[nodiscard]] inline std::expected<std::string, OsError> random_hex(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (auto filled = fill_random(bytes); !filled) return std::unexpected(filled.error());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(count * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::uint32_t process_id();

// The file name of the running executable ("unknown" when it cannot be had);
// bytes that are not valid UTF-8 are replaced by U+FFFD.
std::string executable_name();

// The folder that holds the running executable; none when unavailable.
std::optional<std::filesystem::path> executable_dir();

// Raises the soft limit on open descriptors to the hard limit; gives the
// soft limit now in force.
std::size_t raise_open_file_limit();

// CPUs this process may run on (its affinity mask), at least 1; the
// machine's count when the mask cannot be read.
unsigned usable_cpu_count();

// Gives memory the allocator holds free back to the system, from every
// arena; may take some milliseconds on a large heap.
void release_free_memory();

// Names the calling thread; the name is cut to the system's limit (15 bytes).
void set_current_thread_name(std::string_view name);

enum class StdStream { out, err };

// Writes `text` whole to standard output or standard error, byte for byte
// (no line-end translation) and at once (what the C library buffered for
// that stream goes first). Nothing happens when the process has no such
// stream. A Windows console gets the text as UTF-16, so that it shows every
// character whatever the console's code page.
void write_std(StdStream stream, std::string_view text);

// Writes one diagnostic line, `line` and a line end, to standard error in a
// single write, so that lines from several threads never interleave.
inline void write_error_line(std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    write_std(StdStream::err, text);
}

// How this build names executables, set by the build: the file suffix ("" or
// ".exe") and the target ("x86_64-unknown-linux-gnu", "x86_64-pc-windows-msvc").
inline constexpr std::string_view executable_suffix = DOVRIN_EXECUTABLE_SUFFIX;
inline constexpr std::string_view build_target = DOVRIN_BUILD_TARGET;

}  // namespace dovrin::platform
