#include "json/decimal.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace dovrin::json {

double decimal_to_double(const std::string& text, bool& out_of_range) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    errno = 0;
    double d = strtod_l(text.c_str(), nullptr, c_locale);
    out_of_range = errno == ERANGE && (d == HUGE_VAL || d == -HUGE_VAL);
    return d;
}

}  // namespace dovrin::json
