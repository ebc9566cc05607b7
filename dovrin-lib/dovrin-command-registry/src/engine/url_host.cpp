#include "engine/url_host.h"

#include "text/ascii.h"
#include "text/idna.h"
#include "text/utf8.h"

#include <algorithm>

namespace dovrin {

namespace {

bool is_forbidden_domain_byte(unsigned char b) {
    return b <= 0x20 || b == 0x7f || std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(b)) != std::string_view::npos;
}

std::unexpected<UrlError> invalid(std::string message) {
    return std::unexpected(UrlError{UrlError::Kind::invalid, std::move(message)});
}

}  // namespace

std::expected<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    std::string ascii;
    if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        ascii = text::ascii_lower(domain);
    } else {
        std::u32string code_points;
        code_points.reserve(domain.size());
        for (std::size_t pos = 0; pos < domain.size();) {
            // An ill-formed sequence reads as U+FFFD, which no host may hold.
            if (auto c = text::next_code_point(domain, pos)) {
                code_points += *c;
            } else {
                code_points += U'\uFFFD';
                ++pos;
            }
        }
        auto result = text::idna_to_ascii(code_points);
        if (!result) return invalid(std::move(result.error()));
        ascii = std::move(*result);
    }
    if (ascii.empty()) return invalid("empty host");
    for (char c : ascii)
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return invalid("invalid character in the host");
    return ascii;
}

}  // namespace dovrin
