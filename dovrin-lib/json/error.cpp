#include "json/error.h"

namespace dovrin::json {

std::string Error::message_with_position() const {
    if (!position) return message;
    return message + " at line " + std::to_string(position->line) + " column " +
           std::to_string(position->column);
}

std::string Error::text() const {
    bool named = false;
    for (const auto& seg : path)
        if (seg.index || seg.text != "?") named = true;
    if (!named) return message_with_position();
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i].index) {
            out += "[" + path[i].text + "]";
        } else {
            if (i > 0) out += '.';
            out += path[i].text;
        }
    }
    return out + ": " + message_with_position();
}

std::string invalid_type(const std::string& found, std::string_view expected) {
    return "invalid type: " + found + ", expected " + std::string(expected);
}
std::string invalid_value(const std::string& found, std::string_view expected) {
    return "invalid value: " + found + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t len, std::string_view expected) {
    return "invalid length " + std::to_string(len) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

}  // namespace dovrin::json
