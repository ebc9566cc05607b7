#pragma once
// Punycode (RFC 3492): the ASCII form of a host-name label, without its
// "xn--" prefix.

#include <optional>
#include <string>
#include <string_view>

namespace dovrin::text {

// None when a count would pass 32 bits (a label of many thousand code points).
[[nodiscard]] std::optional<std::string> punycode_encode(std::u32string_view label);

// None when `encoded` is not Punycode: a character that is not a digit of
// base 36 after the last "-", a number that runs past its end or past 32
// bits, or a code point that is a surrogate or beyond U+10FFFF.
[[nodiscard]] std::optional<std::u32string> punycode_decode(std::string_view encoded);

}  // namespace dovrin::text
