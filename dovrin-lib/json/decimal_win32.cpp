#include "json/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace dovrin::json {

// from_chars rounds correctly and ignores the locale, which the C runtime's
// strtod on Windows does not promise. Out of range it leaves the value alone:
// strtod then only tells a too large magnitude (infinite) from a too small
// one (zero), where its rounding no longer matters.
double decimal_to_double(const std::string& text, bool& out_of_range) {
    double d = 0;
    out_of_range = false;
    auto parsed = std::from_chars(text.data(), text.data() + text.size(), d);
    if (parsed.ec != std::errc::result_out_of_range) return d;
    const double rough = std::strtod(text.c_str(), nullptr);
    if (std::isinf(rough)) {
        out_of_range = true;
        return rough;
    }
    return std::signbit(rough) ? -0.0 : 0.0;
}

}  // namespace dovrin::json
