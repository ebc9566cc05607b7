#pragma once
// UTF-8 helpers shared by the reader and the value descriptions.

#include <string>
#include <string_view>

namespace dovrin::json {

// Appends the code point `c` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace dovrin::json
