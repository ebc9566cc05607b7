#pragma once
// Decimal number text to double, the same whatever the process locale is
// (GTK sets the user's locale, whose decimal mark may be a comma). Each
// system has its own file: decimal_posix.cpp, decimal_win32.cpp.

#include <string>

namespace dovrin::json {

// `text` is a JSON number that the reader has already checked. Sets
// `out_of_range` when the value is too large for a double (the result is
// then infinite).
double decimal_to_double(const std::string& text, bool& out_of_range);

}  // namespace dovrin::json
