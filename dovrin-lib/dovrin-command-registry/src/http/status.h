#pragma once
// Reason phrases of HTTP status codes: the one table behind the control
// server's status lines and the forwarding's error texts.

#include <string_view>

namespace dovrin {

// The reason phrase of a status, or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(long status);

}  // namespace dovrin
