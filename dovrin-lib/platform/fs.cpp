// What the file layer builds from the per-system operations.

#include "platform/fs.h"

namespace dovrin::platform {

Result<void> replace_file(const fs::path& target, std::string_view bytes, TemporaryFile temporary, Flush flush) {
    auto done = temporary.file.write_all(bytes);
    if (done && flush == Flush::yes) done = temporary.file.sync();
    // Closed before the rename, so the name that appears is a finished file;
    // some file systems report a failed write only at the close.
    if (auto closed = temporary.file.close(); done && !closed) done = std::unexpected(closed.error());
    if (done) done = rename_file(temporary.path, target);
    // Whatever it holds (tokens, part of a program) must not stay behind.
    if (!done) (void)remove_file(temporary.path);
    return done;
}

}  // namespace dovrin::platform
