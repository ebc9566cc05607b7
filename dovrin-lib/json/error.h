#pragma once
// Errors of JSON reading: a message, where it happened (line and column, when
// read from text) and the key path down to the failing value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::json {

enum class ErrorClass {
    Syntax,  // the text is not JSON, or ends early
    Data,    // well-formed JSON that does not fit what was asked for
};

struct Position {
    std::size_t line = 1;    // counted from 1
    std::size_t column = 0;  // bytes of that line consumed when the error was raised
};

struct PathSegment {
    std::string text;    // a member's key, or an element's index in decimal
    bool index = false;  // an array element: written "[N]"
    bool operator==(const PathSegment&) const = default;
};

struct Error {
    ErrorClass cls = ErrorClass::Syntax;
    std::string message;                // "invalid type: null, expected a string"
    std::optional<Position> position;   // none for errors about parsed values
    std::vector<PathSegment> path;      // args, list, [2]; "?" for an unreadable key

    // "args.list[2]: message at line L column C"; the path and ": " only when
    // it names something other than unreadable keys.
    [[nodiscard]] std::string text() const;
    // The message with its position, without the path.
    [[nodiscard]] std::string message_with_position() const;
};

// The shared message templates.
std::string invalid_type(const std::string& found, std::string_view expected);
std::string invalid_value(const std::string& found, std::string_view expected);
std::string invalid_length(std::size_t len, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

}  // namespace dovrin::json
