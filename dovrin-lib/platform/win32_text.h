#pragma once
// UTF-8 inside the program, UTF-16 at the system's boundary: for the files
// that talk to Windows themselves (the platform layer and the WinHTTP client).

#include <string>
#include <string_view>

namespace dovrin::platform {

// Invalid UTF-16 (a lone surrogate) becomes U+FFFD.
std::string narrow(std::wstring_view wide);
std::wstring widen(std::string_view utf8);

}  // namespace dovrin::platform
