#pragma once
// Unicode Normalization Form C (canonical decomposition, canonical ordering,
// canonical composition), from tables generated out of the Unicode Character
// Database (see idna/generate.mjs).

#include <string>
#include <string_view>

namespace dovrin::text {

// The NFC form of `text`. Code points beyond U+10FFFF pass through unchanged.
[[nodiscard]] std::u32string nfc(std::u32string_view text);

// The canonical combining class of `c` (0 for starters).
[[nodiscard]] unsigned combining_class(char32_t c);

}  // namespace dovrin::text
