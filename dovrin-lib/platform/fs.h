#pragma once
// Files as the program needs them: whole reads, owner-only creation,
// write-then-rename replacement, create-new, appends, flush to disk.
// Every file is opened shared: others may read, write, rename and delete it
// while it is open here (always so on POSIX; asked for on Windows), and no
// started program inherits it.

#include "error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace dovrin::platform {

namespace fs = std::filesystem;

template <class T>
using Result = std::expected<T, OsError>;

// Permission bits for files that hold secrets and the folders made for them.
// POSIX only: on Windows files take the rights of the folder they are in.
inline constexpr unsigned owner_only_file = 0600;
inline constexpr unsigned owner_only_dir = 0700;
inline constexpr unsigned default_file = 0644;

// The system's own handle of an open file (a descriptor, a HANDLE) as an
// integer; only the platform layer looks inside. -1 means none on both.
using NativeFile = std::intptr_t;
inline constexpr NativeFile no_file = -1;

// A move-only open file; closes on destruction.
class File {
public:
    File() = default;
    explicit File(NativeFile handle) : handle_(handle) {}
    File(File&& other) noexcept : handle_(other.release()) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    [[nodiscard]] NativeFile native() const { return handle_; }
    [[nodiscard]] bool is_open() const { return handle_ != no_file; }
    NativeFile release() {
        NativeFile handle = handle_;
        handle_ = no_file;
        return handle;
    }

    // Writes all of `data`; a write that stores nothing is an error (EIO,
    // ERROR_WRITE_FAULT).
    Result<void> write_all(std::string_view data);
    // Appends `data` with one write on a file opened in Append mode, so that
    // it lands whole or not at all: after a short write the file is cut back
    // to its length before the write, and the result is an error (EIO when
    // the system gave no reason).
    Result<void> append_whole(std::string_view data);
    Result<void> sync();
    // Closes now and reports what the system says (some file systems report
    // a failed write only here); the file is closed either way.
    Result<void> close();
    // fchmod(2): the mode holds whatever the file had before. Nothing on Windows.
    Result<void> set_mode(unsigned mode);

private:
    NativeFile handle_ = no_file;
};

enum class OpenMode {
    CreateOrTruncate,  // O_CREAT | O_TRUNC
    CreateNew,         // O_CREAT | O_EXCL: fails with "already exists"
    CreateOrOpen,      // O_CREAT, never truncates
    Append,            // O_CREAT | O_APPEND | O_NONBLOCK: a FIFO never stalls the writer
};

// What to do with a symbolic link at the last component of the path. Files
// in a folder that others may write to are opened with Refuse, so that a
// planted link cannot redirect the write (the open fails with ELOOP).
enum class Links { Follow, Refuse };

// Opens for writing (read + write for CreateOrOpen) with O_CLOEXEC. `mode`
// applies only when the call creates the file.
Result<File> open_for_write(const fs::path& path, OpenMode how, unsigned mode, Links links = Links::Follow);

// Reads the whole file.
Result<std::string> read_file(const fs::path& path);

// Reads a regular file whole without ever waiting on it: the open does not
// block (a FIFO with no writer), and anything but a regular file is refused
// before a byte is read (EISDIR for a folder, EINVAL otherwise), so a device
// or a pipe that never ends is not read at all. Links are followed.
Result<std::string> read_regular_file(const fs::path& path);

// Creates `dir` and every missing parent with `mode`; an existing folder is
// success. An empty path needs nothing.
Result<void> create_directories(const fs::path& dir, unsigned mode);

// Makes `dir` a folder that only its owner may use, whether it is made now or
// was there before with a laxer mode; missing folders above it are made with
// the system's default mode. A file in its place is an error.
Result<void> create_private_directory(const fs::path& dir);

// Creates or truncates `path`, gives it `mode` (also when it existed, before
// any byte is written: for files that hold secrets) and writes `data` into it.
Result<void> write_file_with_mode(const fs::path& path, std::string_view data, unsigned mode);

// chmod(2); nothing on Windows.
Result<void> set_mode(const fs::path& path, unsigned mode);

// Replaces `to` in one step: rename(2); on Windows a rename with POSIX
// semantics, so that a reader holding `to` open does not stop it, else
// MoveFileExW where the system has no such rename.
Result<void> rename_file(const fs::path& from, const fs::path& to);

// A file the caller has just created new (named by the caller's own rule) in
// the folder of the file it is to replace.
struct TemporaryFile {
    File file;
    fs::path path;
};

enum class Flush { no, yes };

// Replaces `target` whole, in one step: writes `bytes` into `temporary`,
// flushes them to disk when asked, closes it and renames it onto `target`.
// Where the system cannot replace a file that another program has open
// (Windows without POSIX-semantics renames), the rename is tried again for
// up to `held_open_wait`: readers hold such files only while they read.
// On any failure the temporary file is removed and `target` keeps what it
// held.
inline constexpr std::chrono::milliseconds held_open_wait{500};
Result<void> replace_file(const fs::path& target, std::string_view bytes, TemporaryFile temporary, Flush flush);

// unlink(2), or its Windows counterpart (POSIX-semantics deletion where the
// system has it); the caller decides what "not found" means.
Result<void> remove_file(const fs::path& path);

// Whether anything (file, folder, link target) stands at `path`; false also
// when the look-up itself fails.
bool entry_exists(const fs::path& path);

}  // namespace dovrin::platform
