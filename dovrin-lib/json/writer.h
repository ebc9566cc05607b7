#pragma once
// JSON text out. Strings are escaped minimally: '"', '\\', the short escapes
// \b \t \n \f \r, other controls as \u00xx (lowercase); everything else,
// "/" and non-ASCII included, is written as its UTF-8 bytes.

#include "value.h"

#include <string>
#include <string_view>

namespace dovrin::json {

void append_string(std::string& out, std::string_view s);
// `s` as a JSON string, quotes included.
[[nodiscard]] std::string write_string(std::string_view s);

// The shortest decimal that reads back to the same double, always with a
// decimal point or an exponent: 1.5, 1000.0, -0.0, 1e21, 1.5e-7.
void append_double(std::string& out, double d);

void append_compact(std::string& out, const Value& v);
[[nodiscard]] std::string write_compact(const Value& v);

}  // namespace dovrin::json
