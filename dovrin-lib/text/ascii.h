#pragma once
// ASCII text as protocols write it (HTTP fields, URLs, media types, file
// extensions): no locale plays a part, and bytes above 0x7F are never
// letters, digits or token characters.

#include <string>
#include <string_view>

namespace dovrin::text {

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The value of a hexadecimal digit (either case); -1 for any other byte.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool is_ascii_hex_digit(char c) { return hex_digit_value(c) >= 0; }

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
[[nodiscard]] std::string ascii_lower(std::string_view s);

// A character of an HTTP token (a method, a field name, a media type):
// letters, digits and !#$%&'*+-.^_`|~.
constexpr bool is_token_char(char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Each "%" followed by two hexadecimal digits becomes the byte they give;
// every other byte, a "%" without its two digits included, stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view s);

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Blanks (space, tab) removed from both ends.
constexpr std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Blanks, CR and LF removed from both ends.
constexpr std::string_view trim_blanks_and_line_ends(std::string_view s) {
    auto space = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Calls `each` with every element of a comma-separated field value (HTTP's
// list form), in order, blanks around it removed; empty elements are skipped.
template <class Each>
void for_each_list_element(std::string_view list, Each&& each) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view element = trim_blanks(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (!element.empty()) each(element);
    }
}

}  // namespace dovrin::text
