// The app origin: where the embedded console is served and the only origin
// whose pages get the bridge.
#pragma once

#include <string_view>

namespace dovrin::host {

inline constexpr std::string_view app_scheme = "dovrin";
inline constexpr std::string_view app_host = "localhost";
inline constexpr std::string_view app_origin = "dovrin://localhost";

// True when `uri` belongs to the app origin (scheme, host and port exactly).
[[nodiscard]] bool is_app_origin(std::string_view uri);

}  // namespace dovrin::host
