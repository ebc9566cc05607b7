#include "json/value.h"

#include "text/utf8.h"
#include "json/writer.h"

namespace dovrin::json {

Value::Value(std::int64_t i) {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i);
    else v_ = i;
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const auto& obj = as_object();
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

std::string describe_double(double d) {
    std::string out = "floating point `";
    append_double(out, d);
    out += '`';
    return out;
}


// The debug form of a text: quoted, with \t \r \n \0 \\ \" and \u{..} for the
// other control characters. Input is valid UTF-8 (it came from the reader).
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        char32_t cp = c;
        size_t len = 1;
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        }
        switch (cp) {
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    static const char* hex = "0123456789abcdef";
                    std::string digits;
                    for (char32_t v = cp; v; v >>= 4) digits.insert(digits.begin(), hex[v & 0xF]);
                    out += "\\u{" + digits + "}";
                } else {
                    text::append_utf8(out, cp);
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

std::string describe(const Value& v) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return "null";
            else if constexpr (std::is_same_v<T, bool>) return x ? "boolean `true`" : "boolean `false`";
            else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>)
                return "integer `" + std::to_string(x) + "`";
            else if constexpr (std::is_same_v<T, double>) return describe_double(x);
            else if constexpr (std::is_same_v<T, std::string>) return describe_string(x);
            else if constexpr (std::is_same_v<T, Array>) return "sequence";
            else return "map";
        },
        v.storage());
}

}  // namespace dovrin::json
