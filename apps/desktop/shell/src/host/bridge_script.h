// The script injected at document start into pages of the app origin: the
// bridge object through which a page calls commands and hears events.
#pragma once

#include <string>
#include <string_view>

namespace dovrin::host {

// The web view's message channel that the bridge posts its calls to.
inline constexpr std::string_view bridge_handler_name = "dovrinIpc";

// `key` is a per-process secret that every call carries, so that frames
// without the bridge cannot call in.
[[nodiscard]] std::string bridge_script(std::string_view key);

}  // namespace dovrin::host
