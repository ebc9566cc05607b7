#include "engine/media_type.h"

#include "text/ascii.h"

#include <algorithm>

namespace dovrin {

namespace {

using text::ascii_lower;

struct Cursor {
    std::string_view s;
    std::size_t i = 0;

    bool done() const { return i >= s.size(); }
    char peek() const { return s[i]; }
    void skip_ows() {
        while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
    }
    std::string_view token() {
        std::size_t start = i;
        while (!done() && text::is_token_char(s[i])) ++i;
        return s.substr(start, i - start);
    }
};

}  // namespace

std::optional<std::string_view> MediaType::suffix() const {
    auto plus = subtype.rfind('+');
    if (plus == std::string::npos) return std::nullopt;
    return std::string_view(subtype).substr(plus + 1);
}

std::optional<std::string_view> MediaType::param(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : params)
        if (key == wanted) return value;
    return std::nullopt;
}

bool is_visible_ascii(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        return c == '\t' || (c >= 0x20 && c < 0x7f);
    });
}

std::optional<MediaType> parse_media_type(std::string_view value) {
    if (!is_visible_ascii(value)) return std::nullopt;
    Cursor c{value};
    c.skip_ows();
    MediaType out;
    auto type = c.token();
    if (type.empty() || c.done() || c.peek() != '/') return std::nullopt;
    ++c.i;
    auto subtype = c.token();
    if (subtype.empty()) return std::nullopt;
    out.type = ascii_lower(type);
    out.subtype = ascii_lower(subtype);
    for (;;) {
        c.skip_ows();
        if (c.done()) break;
        if (c.peek() != ';') return std::nullopt;
        ++c.i;
        c.skip_ows();
        if (c.done()) break;  // a trailing ';' is tolerated
        auto name = c.token();
        if (name.empty() || c.done() || c.peek() != '=') return std::nullopt;
        ++c.i;
        std::string param_value;
        if (!c.done() && c.peek() == '"') {
            ++c.i;
            bool closed = false;
            while (!c.done()) {
                char ch = c.s[c.i++];
                if (ch == '"') {
                    closed = true;
                    break;
                }
                if (ch == '\\') {
                    if (c.done()) return std::nullopt;
                    ch = c.s[c.i++];
                }
                param_value.push_back(ch);
            }
            if (!closed) return std::nullopt;
        } else {
            auto v = c.token();
            if (v.empty()) return std::nullopt;
            param_value = std::string(v);
        }
        out.params.emplace_back(ascii_lower(name), std::move(param_value));
    }
    return out;
}

bool is_json_content_type(std::optional<std::string_view> header) {
    if (!header) return false;
    auto media = parse_media_type(*header);
    if (!media || media->type != "application") return false;
    return media->subtype == "json" || media->suffix() == std::optional<std::string_view>("json");
}

}  // namespace dovrin
