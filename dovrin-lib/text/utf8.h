#pragma once
// UTF-8 helpers shared by the JSON reader, the platform layer, the charset
// decoding of forwarded replies and the asset paths.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dovrin::text {

// Appends the code point `c` (at most U+10FFFF, not a surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t c);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

// Decodes the code point that starts at `pos` and moves `pos` past it. None,
// with `pos` left where it was, when the bytes there are not valid UTF-8 (as
// is_valid_utf8 judges) or `pos` is at the end.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence by
// one U+FFFD (the Encoding Standard's decoder).
std::string utf8_lossy(std::string_view bytes);

}  // namespace dovrin::text
