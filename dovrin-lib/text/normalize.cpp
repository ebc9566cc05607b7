#include "text/normalize.h"

#include "text/idna_tables.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace dovrin::text {

namespace {

namespace tables = idna_tables;

// Hangul syllables decompose and compose by arithmetic.
constexpr char32_t s_base = 0xAC00, l_base = 0x1100, v_base = 0x1161, t_base = 0x11A7;
constexpr char32_t l_count = 19, v_count = 21, t_count = 28, n_count = v_count * t_count, s_count = l_count * n_count;

void decompose(char32_t c, std::u32string& out) {
    if (c >= s_base && c < s_base + s_count) {
        const char32_t s = c - s_base;
        out += l_base + s / n_count;
        out += v_base + (s % n_count) / t_count;
        if (s % t_count != 0) out += t_base + s % t_count;
        return;
    }
    const auto it = std::lower_bound(tables::decompositions.begin(), tables::decompositions.end(), c,
                                     [](const tables::Decomposition& d, char32_t v) { return d.code_point < v; });
    if (it == tables::decompositions.end() || it->code_point != c) {
        out += c;
        return;
    }
    out.append(tables::decomposition_data.data() + it->offset, it->length);
}

// The primary composite of the pair, or 0 when they do not compose.
char32_t compose(char32_t first, char32_t second) {
    if (first >= l_base && first < l_base + l_count && second >= v_base && second < v_base + v_count)
        return s_base + ((first - l_base) * v_count + (second - v_base)) * t_count;
    if (first >= s_base && first < s_base + s_count && (first - s_base) % t_count == 0 && second > t_base &&
        second < t_base + t_count)
        return first + (second - t_base);
    const auto it = std::lower_bound(tables::compositions.begin(), tables::compositions.end(), std::pair{first, second},
                                     [](const tables::Composition& c, std::pair<char32_t, char32_t> v) {
                                         return c.first != v.first ? c.first < v.first : c.second < v.second;
                                     });
    return it != tables::compositions.end() && it->first == first && it->second == second ? it->composite : 0;
}

}  // namespace

namespace idna_tables {

CharProperties properties_of(char32_t c) {
    // The last run that starts at or before c.
    const auto it = std::upper_bound(properties.begin(), properties.end(), c,
                                     [](char32_t v, const PropertyRun& r) { return v < r.first; });
    if (it == properties.begin() || c > 0x10FFFF) return {0, BidiClass::L, JoiningType::U, false};
    const std::uint32_t p = std::prev(it)->packed;
    return {p & 0xff, static_cast<BidiClass>((p >> 8) & 31), static_cast<JoiningType>((p >> 13) & 7), ((p >> 16) & 1) != 0};
}

}  // namespace idna_tables

unsigned combining_class(char32_t c) { return tables::properties_of(c).combining_class; }

std::u32string nfc(std::u32string_view text) {
    std::u32string s;
    s.reserve(text.size());
    for (char32_t c : text) decompose(c, s);

    // Canonical ordering: each run of non-starters sorted by combining class,
    // keeping the order of equal classes.
    std::vector<unsigned> classes(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) classes[i] = combining_class(s[i]);
    for (std::size_t i = 1; i < s.size(); ++i) {
        for (std::size_t j = i; j > 0 && classes[j] != 0 && classes[j - 1] > classes[j]; --j) {
            std::swap(s[j], s[j - 1]);
            std::swap(classes[j], classes[j - 1]);
        }
    }

    // Canonical composition: a character joins the last starter unless a
    // character between them has a class of zero or at least its own.
    if (s.empty()) return s;
    std::size_t starter = 0, kept = 1;
    unsigned last_class = classes[0] == 0 ? 0 : 256;  // a leading non-starter blocks everything after it
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char32_t c = s[i];
        const unsigned cls = classes[i];
        const char32_t composite = last_class == 256 ? 0 : compose(s[starter], c);
        if (composite != 0 && (last_class < cls || last_class == 0)) {
            s[starter] = composite;
            continue;
        }
        if (cls == 0) {
            starter = kept;
            last_class = 0;
        } else {
            last_class = last_class == 256 ? 256 : cls;
        }
        s[kept++] = c;
    }
    s.resize(kept);
    return s;
}

}  // namespace dovrin::text
