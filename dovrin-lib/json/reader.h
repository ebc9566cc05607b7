#pragma once
// Reading JSON text: a pull reader over bytes that tracks where it is (for
// positions) and which member or element it is in (for key paths), with the
// 127-level nesting limit. `parse` builds a Value; typed values and records
// are read through convert.h and record.h on the same reader.

#include "error.h"
#include "value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::json {

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline constexpr int max_depth = 127;

class TextReader {
public:
    explicit TextReader(std::string_view text) : s_(text) {}

    // Any JSON value.
    Status read(Value& out);

    // ---- single values, for the typed reads of convert.h ----------------------
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    // What the next value is, from its first byte (whitespace before it is
    // skipped); the end of the text, or a byte that starts no value, is a
    // syntax error.
    Result<Kind> next_kind();
    // Each reads the next value, of the kind that next_kind() just gave.
    Status read_null();
    Status read_string(std::string& out);
    Status read_number(Value& out);
    // Opens the array; its elements are then read through has_element (path
    // bookkeeping is the caller's), and close_array ends it.
    Status open_array();
    // The data error for a next value that is not `expected`: "invalid type:
    // {found}, expected {expected}", after the value for a scalar, at its
    // first byte for an array or an object.
    Error invalid_type_here(std::string_view expected);

    // Reads and drops one value (it must still be well-formed JSON).
    Status skip();

    // After the value: only whitespace may follow ("trailing characters").
    Status end();

    // ---- structure, for record readers ------------------------------------
    enum class Shape { Object, Array };
    // Opens an object or an array; any other value is a data error
    // "invalid type: {found}, expected {expected}".
    Result<Shape> begin_record(std::string_view expected);
    // Next member's key (escapes decoded), or none at "}". Consumes the key
    // but not the colon.
    Result<std::optional<std::string>> next_key();
    Status colon();
    Status close_object();
    // Whether another element follows in the open array (of a record, or one
    // opened by open_array).
    Result<bool> has_element();
    Status close_array();

    // Path bookkeeping: errors raised inside carry the segment.
    void push_key(std::string_view key) { push({std::string(key), false}); }
    void push_index(std::size_t i) { push({std::to_string(i), true}); }
    void pop() {
        if (untracked_ == 0) path_.pop_back();
    }

    // Errors at the current place: after what was consumed, or including the
    // byte that was looked at.
    [[nodiscard]] Error error(ErrorClass cls, std::string message) const;
    [[nodiscard]] Error peek_error(ErrorClass cls, std::string message) const;

    [[nodiscard]] std::size_t offset() const { return i_; }

private:
    void push(PathSegment seg) {
        if (untracked_ == 0) path_.push_back(std::move(seg));
    }
    std::optional<unsigned char> peek_ws();
    std::optional<unsigned char> peek() const {
        return i_ < s_.size() ? std::optional<unsigned char>(static_cast<unsigned char>(s_[i_])) : std::nullopt;
    }
    Status enter();  // one nesting level deeper
    // Steps into the array or object whose first byte is next, for reading
    // through has_element or next_key.
    Status open_container();
    void leave() { ++remaining_depth_; }
    Status parse_ident(std::string_view rest);
    Status parse_string(std::string& out);  // after the opening quote
    Status parse_hex4(std::uint16_t& out);
    Status parse_number(Value& out);
    Status parse_value(Value& out);
    Status parse_array(Value& out);
    Status parse_object(Value& out);
    // The member loop shared by objects and records: at "}" none, else the key.
    Result<std::optional<std::string>> member_key(bool& first);
    // The element loop shared by arrays and records.
    Result<bool> element_follows(bool& first);
    Status close_seq();
    Position position_of(std::size_t index) const;

    std::string_view s_;
    std::size_t i_ = 0;
    int remaining_depth_ = max_depth + 1;
    std::vector<PathSegment> path_;
    int untracked_ = 0;  // > 0 while skipping: errors keep the skipped member's path
    std::vector<bool> first_;  // per open record: no member read yet
};

// Parses one JSON value that makes up the whole text (whitespace around it).
Result<Value> parse(std::string_view text);
// Parses the first JSON value of the text; what follows it is not read.
Result<Value> parse_first(std::string_view text);


}  // namespace dovrin::json
