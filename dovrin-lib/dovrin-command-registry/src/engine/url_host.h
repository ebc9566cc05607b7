#pragma once
// Domain names in URL hosts: what a host that is neither an IPv6 nor an IPv4
// address becomes before it is written or looked up.

#include "engine/url.h"

#include <expected>
#include <string>
#include <string_view>

namespace dovrin {

// `domain` is the host's text after percent-decoding, read as UTF-8 (an
// ill-formed byte is refused like any other disallowed code point). A name
// in ASCII is only lower-cased, "xn--" labels included, whatever they hold;
// any other goes through the IDNA processing of text/idna.h, where every
// "xn--" label must be valid Punycode. Either way the result must not be
// empty and must not hold a code point that a host cannot carry (blanks,
// controls, "%", "/", ":", "@", "[" and the like).
[[nodiscard]] std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain);

}  // namespace dovrin
