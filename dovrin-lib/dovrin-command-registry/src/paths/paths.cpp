#include "paths/paths.h"

#include "platform/system.h"

namespace dovrin {

HomeResult<std::filesystem::path> dovrin_home() {
    auto profile = platform::profile_dir();
    if (!profile) return std::unexpected(HomeUnavailable{});
    return *profile / ".dovrin";
}

HomeResult<std::filesystem::path> dovrin_runtime_dir(WithoutProfile without) {
    auto home = dovrin_home();
    if (!home && without == WithoutProfile::UseWorkingDirectory) home = std::filesystem::path(".") / ".dovrin";
    if (!home) return std::unexpected(home.error());
    return *home / "runtime";
}

}  // namespace dovrin
