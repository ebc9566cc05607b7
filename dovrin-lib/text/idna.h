#pragma once
// Host names in any script to their ASCII form, as browsers turn them into
// the names that DNS knows: Unicode's IDNA compatibility processing (UTS #46)
// with the options URLs use: nontransitional (ß and ς stay), no STD3 rules
// (so "_" or "*" pass), no hyphen or DNS length checks, and the bidirectional
// and joiner rules on. Tables come from Unicode's data (idna/generate.mjs).

#include <expected>
#include <string>
#include <string_view>

namespace dovrin::text {

// The name with every label that is not ASCII as "xn--" and its Punycode,
// or why it is refused: "invalid character in the host", "invalid Punycode
// in the host", "invalid label in the host", "host breaks the rule for
// right-to-left labels" or "host breaks the rule for joiners".
[[nodiscard]] std::expected<std::string, std::string> idna_to_ascii(std::u32string_view domain);

}  // namespace dovrin::text
