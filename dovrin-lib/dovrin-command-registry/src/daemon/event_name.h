#pragma once
// Which event names the web console host delivers.

#include <string_view>

namespace dovrin {

// True when every character is alphabetic or numeric in the Unicode sense, or
// one of '-', '/', ':', '_'. The empty name passes; text that is not valid
// UTF-8 does not.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

}  // namespace dovrin
