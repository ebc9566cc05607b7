#pragma once
// The family's home folder in the user's profile.

#include <filesystem>
#include <stdexcept>

namespace dovrin {

// Thrown where there is no profile folder at all: the task that needs the
// home folder cannot go on and stops with this text.
class HomeUnavailable : public std::runtime_error {
public:
    HomeUnavailable() : std::runtime_error("OS user home directory is unavailable") {}
};

// The folder ".dovrin" in the user's profile folder. Throws HomeUnavailable
// when the profile folder cannot be found.
[[nodiscard]] std::filesystem::path dovrin_home();

}  // namespace dovrin
