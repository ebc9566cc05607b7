#pragma once
// Setting or removing a variable of this process, one file per system
// (env_posix.cpp, env_win32.cpp); ScopedEnv is built on it.

#include <filesystem>
#include <optional>
#include <string>

namespace dovrin::test::detail {

// none: removes the variable; an empty path sets it empty.
void put_env(const std::string& name, const std::optional<std::filesystem::path>& value);

}  // namespace dovrin::test::detail
