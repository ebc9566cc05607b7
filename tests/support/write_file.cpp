#include "support/write_file.h"

namespace dovrin::test {

platform::Result<void> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
    auto file = platform::open_for_write(path, platform::OpenMode::CreateOrTruncate, mode);
    if (!file) return std::unexpected(file.error());
    return file->write_all(data);
}

}  // namespace dovrin::test
