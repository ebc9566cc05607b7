#pragma once
// A whole file written through the platform layer's own open and write, for
// tests of that layer and of what stands on it.

#include "platform/fs.h"

#include <filesystem>
#include <string_view>

namespace dovrin::test {

// Creates or truncates `path` (with `mode` when it is made now) and writes
// `data` into it.
platform::Result<void> write_file(const std::filesystem::path& path, std::string_view data, unsigned mode);

}  // namespace dovrin::test
