#include "text/unicode_props.h"

#include <algorithm>

namespace dovrin::text {

namespace {

bool in_ranges(std::span<const ucd::CodePointRange> ranges, char32_t c) {
    // The first range that ends at or after c is the only one that can hold it.
    const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                     [](const ucd::CodePointRange& r, char32_t v) { return r.last < v; });
    return it != ranges.end() && it->first <= c;
}

}  // namespace

bool is_alphabetic(char32_t c) { return in_ranges(ucd::alphabetic, c); }

bool is_numeric(char32_t c) { return in_ranges(ucd::numeric, c); }

}  // namespace dovrin::text
