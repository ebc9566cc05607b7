#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace dovrin::json {

void append_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    size_t run = 0;  // start of the pending unescaped run
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default:
                if (c >= 0x20) continue;
        }
        out.append(s.substr(run, i - run));
        if (esc) {
            out += esc;
        } else {
            char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF], 0};
            out += u;
        }
        run = i + 1;
    }
    out.append(s.substr(run));
    out += '"';
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no form for these; the writer says null as JSON writers do.
        out += "null";
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: "d.ddde[+-]XX".
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    (void)ec;
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
    // value = 0.DIGITS * 10^kk, the layout rules of the shortest writers.
    int length = static_cast<int>(digits.size());
    int kk = exp10 + 1;
    int k = kk - length;
    if (0 <= k && kk <= 16) {
        out += digits;
        out.append(static_cast<size_t>(k), '0');
        out += ".0";
    } else if (0 < kk && kk <= 16) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (-5 < kk && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += std::to_string(kk - 1);
    }
}

void append_compact(std::string& out, const Value& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) out += "null";
            else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
            else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
                char buf[24];
                auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
                (void)ec;
                out.append(buf, end);
            } else if constexpr (std::is_same_v<T, double>) append_double(out, x);
            else if constexpr (std::is_same_v<T, std::string>) append_string(out, x);
            else if constexpr (std::is_same_v<T, Array>) {
                out += '[';
                bool first = true;
                for (const auto& e : x) {
                    if (!first) out += ',';
                    first = false;
                    append_compact(out, e);
                }
                out += ']';
            } else {
                out += '{';
                bool first = true;
                for (const auto& [k, e] : x) {
                    if (!first) out += ',';
                    first = false;
                    append_string(out, k);
                    out += ':';
                    append_compact(out, e);
                }
                out += '}';
            }
        },
        v.storage());
}

std::string write_string(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

std::string write_compact(const Value& v) {
    std::string out;
    append_compact(out, v);
    return out;
}

}  // namespace dovrin::json
