#include "daemon/event_name.h"

#include "text/unicode_props.h"
#include "text/utf8.h"

#include <cstddef>

namespace dovrin {

bool is_valid_event_name(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        // ASCII letters and digits are the common case and need no table.
        const auto b = static_cast<unsigned char>(name[i]);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            ++i;
            continue;
        }
        const auto c = text::next_code_point(name, i);
        if (!c) return false;
        if (*c == '-' || *c == '/' || *c == ':' || *c == '_') continue;
        if (!text::is_alphabetic(*c) && !text::is_numeric(*c)) return false;
    }
    return true;
}

}  // namespace dovrin
