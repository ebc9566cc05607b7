#include "text/punycode.h"

#include <cstdint>

namespace dovrin::text {

namespace {

constexpr std::uint32_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700, initial_bias = 72, initial_n = 128;
constexpr std::uint64_t limit = 0xFFFFFFFF;

std::uint32_t adapt(std::uint64_t delta, std::uint64_t points, bool first) {
    delta = first ? delta / damp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((base - tmin) * tmax) / 2) {
        delta /= base - tmin;
        k += base;
    }
    return k + static_cast<std::uint32_t>((base - tmin + 1) * delta / (delta + skew));
}

std::uint32_t threshold(std::uint32_t k, std::uint32_t bias) {
    return k <= bias ? tmin : k >= bias + tmax ? tmax : k - bias;
}

char digit(std::uint64_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::uint32_t> digit_value(char c) {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '9') return c - '0' + 26;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> punycode_encode(std::u32string_view label) {
    std::string out;
    for (char32_t c : label)
        if (c < 0x80) out += static_cast<char>(c);
    const std::uint64_t basic = out.size();
    std::uint64_t handled = basic;
    if (basic > 0) out += '-';

    std::uint64_t n = initial_n, delta = 0;
    std::uint32_t bias = initial_bias;
    while (handled < label.size()) {
        // The smallest code point not yet handled.
        std::uint64_t m = limit + 1;
        for (char32_t c : label)
            if (c >= n && c < m) m = c;
        if ((m - n) > (limit - delta) / (handled + 1)) return std::nullopt;
        delta += (m - n) * (handled + 1);
        n = m;
        for (char32_t c : label) {
            if (c < n && ++delta > limit) return std::nullopt;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint32_t k = base;; k += base) {
                const std::uint32_t t = threshold(k, bias);
                if (q < t) break;
                out += digit(t + (q - t) % (base - t));
                q = (q - t) / (base - t);
            }
            out += digit(q);
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view encoded) {
    std::u32string out;
    std::size_t in = 0;
    if (const auto last = encoded.rfind('-'); last != std::string_view::npos) {
        for (std::size_t i = 0; i < last; ++i) {
            if (static_cast<unsigned char>(encoded[i]) >= 0x80) return std::nullopt;
            out += static_cast<char32_t>(encoded[i]);
        }
        in = last > 0 ? last + 1 : 0;
    }
    std::uint64_t n = initial_n, i = 0;
    std::uint32_t bias = initial_bias;
    while (in < encoded.size()) {
        const std::uint64_t old_i = i;
        std::uint64_t w = 1;
        for (std::uint32_t k = base;; k += base) {
            if (in >= encoded.size()) return std::nullopt;
            const auto d = digit_value(encoded[in++]);
            if (!d || *d > (limit - i) / w) return std::nullopt;
            i += *d * w;
            const std::uint32_t t = threshold(k, bias);
            if (*d < t) break;
            if (w > limit / (base - t)) return std::nullopt;
            w *= base - t;
        }
        const std::uint64_t length = out.size() + 1;
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > limit - n) return std::nullopt;
        n += i / length;
        i %= length;
        if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

}  // namespace dovrin::text
