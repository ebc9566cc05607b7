#pragma once
// The family's folders in the user's profile: ".dovrin" and its "runtime"
// folder, found in one place for every module.

#include <expected>
#include <filesystem>
#include <string>

namespace dovrin {

// There is no profile folder at all.
struct HomeUnavailable {
    [[nodiscard]] std::string text() const { return "OS user home directory is unavailable"; }
};

template <class T>
using HomeResult = std::expected<T, HomeUnavailable>;

// The folder ".dovrin" in the user's profile folder.
[[nodiscard]] HomeResult<std::filesystem::path> dovrin_home();

// What to do when there is no profile folder: fail (the endpoint files have
// no other place), or use the same folders under the working directory (the
// session store, which must still work).
enum class WithoutProfile { Fail, UseWorkingDirectory };

// The folder "runtime" in dovrin_home().
[[nodiscard]] HomeResult<std::filesystem::path> dovrin_runtime_dir(WithoutProfile without = WithoutProfile::Fail);

}  // namespace dovrin
