#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace dovrin::text {

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::optional<char32_t> next_code_point(std::string_view in, std::size_t& pos) {
    const std::size_t i = pos;
    if (i >= in.size()) return std::nullopt;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < in.size() && (byte(k) & 0xC0) == 0x80; };
    const auto c = byte(0);
    if (c < 0x80) {
        pos = i + 1;
        return c;
    }
    if (c >= 0xC2 && c <= 0xDF && cont(1)) {
        pos = i + 2;
        return static_cast<char32_t>(((c & 0x1F) << 6) | (byte(1) & 0x3F));
    }
    if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
        // Overlong forms below U+0800 and the surrogates are not UTF-8.
        if ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) >= 0xA0)) return std::nullopt;
        pos = i + 3;
        return static_cast<char32_t>(((c & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    }
    if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
        // Overlong forms below U+10000 and anything above U+10FFFF.
        if ((c == 0xF0 && byte(1) < 0x90) || (c == 0xF4 && byte(1) >= 0x90)) return std::nullopt;
        pos = i + 4;
        return static_cast<char32_t>(((c & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                                     (byte(3) & 0x3F));
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view in) {
    std::size_t i = 0;
    while (i < in.size()) {
        // Most text is ASCII: skip it eight bytes at a time.
        while (i + 8 <= in.size()) {
            std::uint64_t word;
            std::memcpy(&word, in.data() + i, sizeof word);
            if (word & 0x8080808080808080u) break;
            i += 8;
        }
        if (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) {
            ++i;
            continue;
        }
        if (i < in.size() && !next_code_point(in, i)) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    char32_t cp = 0;
    int needed = 0, seen = 0;
    std::uint8_t lower = 0x80, upper = 0xBF;
    for (std::size_t i = 0; i < in.size();) {
        const auto b = static_cast<std::uint8_t>(in[i]);
        if (needed == 0) {
            ++i;
            if (b < 0x80) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x07;
            } else {
                append_utf8(out, 0xFFFD);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte is not consumed: it starts the next sequence.
            cp = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, 0xFFFD);
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) append_utf8(out, 0xFFFD);
    return out;
}

}  // namespace dovrin::text
