#pragma once
// Typed reads, written once for both places JSON comes from: text at a
// TextReader's place (errors carry a position and the key path) or an
// already parsed Value (errors carry neither). The types, what each accepts
// and every message are the same for both.

#include "error.h"
#include "reader.h"
#include "value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dovrin::json {

class Source {
public:
    explicit Source(TextReader& text) : text_(&text) {}
    explicit Source(const Value& value) : value_(&value) {}

    // A value of another JSON type is a data error naming what was found and
    // what was expected; a number out of the type's range an "invalid value".
    Status read(std::string& out);
    Status read(std::optional<std::string>& out);  // null gives none
    Status read(std::int64_t& out);
    Status read(std::optional<std::int64_t>& out);  // null gives none
    Status read(std::uint32_t& out);
    Status read(std::vector<std::string>& out);
    Status read(Value& out);  // any value

private:
    Result<TextReader::Kind> next_kind();
    template <class T>
    Status read_nullable(std::optional<T>& out);
    // The number that next_kind() announced.
    Status take_number(Value& out);
    // A data error at the current place.
    Error data(std::string message) const;
    Error wrong_type(std::string_view expected);

    TextReader* text_ = nullptr;
    const Value* value_ = nullptr;
};

// The typed read of a parsed value.
template <class T>
Status from_value(const Value& v, T& out) {
    Source source(v);
    return source.read(out);
}

// A data error without position.
Error data_error(std::string message);

}  // namespace dovrin::json
