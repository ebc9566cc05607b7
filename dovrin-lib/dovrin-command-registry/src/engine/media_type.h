#pragma once
// Content-Type header values: "type/subtype; name=value; ...".

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrin {

struct MediaType {
    std::string type;     // lower case
    std::string subtype;  // lower case, suffix included ("vnd.api+json")
    std::vector<std::pair<std::string, std::string>> params;  // names lower case, values as sent

    // The part of the subtype after its last '+', if any ("json" for "ld+json").
    [[nodiscard]] std::optional<std::string_view> suffix() const;
    [[nodiscard]] std::optional<std::string_view> param(std::string_view name) const;
};

// A header value is usable only as visible ASCII (blanks and tabs allowed).
[[nodiscard]] bool is_visible_ascii(std::string_view value);

// Parses a header value; none when it is not visible ASCII or not a media type.
[[nodiscard]] std::optional<MediaType> parse_media_type(std::string_view value);

// "application/json" or "application/...+json", any case, any parameters.
[[nodiscard]] bool is_json_content_type(std::optional<std::string_view> header);

}  // namespace dovrin
