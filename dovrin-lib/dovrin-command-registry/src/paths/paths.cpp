#include "paths/paths.h"

#include "platform/system.h"

namespace dovrin {

std::filesystem::path dovrin_home() {
    auto profile = platform::profile_dir();
    if (!profile) throw HomeUnavailable();
    return *profile / ".dovrin";
}

}  // namespace dovrin
