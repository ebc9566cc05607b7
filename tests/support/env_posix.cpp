#include "support/env.h"

#include <cstdlib>

namespace dovrin::test::detail {

void put_env(const std::string& name, const std::optional<std::filesystem::path>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

}  // namespace dovrin::test::detail
