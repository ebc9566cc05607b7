#pragma once
// UTF-8 helpers shared by the JSON reader, the platform layer, the charset
// decoding of forwarded replies and the asset paths.

#include <string>
#include <string_view>

namespace dovrin::text {

// Appends the code point `c` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence by
// one U+FFFD (the Encoding Standard's decoder).
std::string utf8_lossy(std::string_view bytes);

}  // namespace dovrin::text
