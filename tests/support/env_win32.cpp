#include "support/env.h"

#include <windows.h>

namespace dovrin::test::detail {

// The program reads its variables from the process environment
// (GetEnvironmentVariableW), not from the C runtime's copy; _putenv_s would
// also remove a variable set to "", which the tests keep apart from unset.
void put_env(const std::string& name, const std::optional<std::filesystem::path>& value) {
    const std::wstring wide_name(name.begin(), name.end());  // variable names are ASCII
    ::SetEnvironmentVariableW(wide_name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace dovrin::test::detail
