// What the file layer builds from the per-system operations.

#include "platform/fs.h"

#include <thread>

namespace dovrin::platform {

namespace {

// A rename that another program's open file refuses passes once that program
// has closed it: tried again until `held_open_wait` has gone by.
Result<void> rename_when_free(const fs::path& from, const fs::path& to) {
    const auto deadline = std::chrono::steady_clock::now() + held_open_wait;
    for (;;) {
        auto renamed = rename_file(from, to);
        if (renamed || !renamed.error().is_held_open_elsewhere() || std::chrono::steady_clock::now() >= deadline)
            return renamed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

Result<void> replace_file(const fs::path& target, std::string_view bytes, TemporaryFile temporary, Flush flush) {
    auto done = temporary.file.write_all(bytes);
    if (done && flush == Flush::yes) done = temporary.file.sync();
    // Closed before the rename, so the name that appears is a finished file;
    // some file systems report a failed write only at the close.
    if (auto closed = temporary.file.close(); done && !closed) done = std::unexpected(closed.error());
    if (done) done = rename_when_free(temporary.path, target);
    // Whatever it holds (tokens, part of a program) must not stay behind.
    if (!done) (void)remove_file(temporary.path);
    return done;
}

}  // namespace dovrin::platform
