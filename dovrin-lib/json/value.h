#pragma once
// A JSON value. Integers keep their 64-bit form (u64 when non-negative, i64
// when negative); every other number is a double. Objects keep their members
// sorted by key in byte order, one value per key.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrin::json {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, which orders bytes as
// unsigned values: this is byte order, as the writer and readers need.
using Object = std::map<std::string, Value, std::less<>>;

class Value {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                                 std::string, Array, Object>;

    Value() : v_(nullptr) {}
    Value(std::nullptr_t) : v_(nullptr) {}
    Value(bool b) : v_(b) {}
    Value(int i) : Value(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i);  // non-negative values are stored as u64
    Value(std::uint64_t u) : v_(u) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
    [[nodiscard]] bool is_bool() const { return std::holds_alternative<bool>(v_); }
    [[nodiscard]] bool is_u64() const { return std::holds_alternative<std::uint64_t>(v_); }
    [[nodiscard]] bool is_i64() const { return std::holds_alternative<std::int64_t>(v_); }
    [[nodiscard]] bool is_double() const { return std::holds_alternative<double>(v_); }
    [[nodiscard]] bool is_number() const { return is_u64() || is_i64() || is_double(); }
    [[nodiscard]] bool is_string() const { return std::holds_alternative<std::string>(v_); }
    [[nodiscard]] bool is_array() const { return std::holds_alternative<Array>(v_); }
    [[nodiscard]] bool is_object() const { return std::holds_alternative<Object>(v_); }

    [[nodiscard]] bool as_bool() const { return std::get<bool>(v_); }
    [[nodiscard]] std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
    [[nodiscard]] std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
    [[nodiscard]] double as_double() const { return std::get<double>(v_); }
    [[nodiscard]] const std::string& as_string() const { return std::get<std::string>(v_); }
    [[nodiscard]] const Array& as_array() const { return std::get<Array>(v_); }
    [[nodiscard]] Array& as_array() { return std::get<Array>(v_); }
    [[nodiscard]] const Object& as_object() const { return std::get<Object>(v_); }
    [[nodiscard]] Object& as_object() { return std::get<Object>(v_); }

    // The member `key` of an object; null for a missing key or a non-object.
    [[nodiscard]] const Value* find(std::string_view key) const;

    [[nodiscard]] const Storage& storage() const { return v_; }
    bool operator==(const Value&) const = default;

private:
    Storage v_;
};

// How type and value errors name what they found: "null", "boolean `true`",
// "integer `5`", "floating point `1000.0`", "string \"x\"", "sequence", "map".
[[nodiscard]] std::string describe(const Value& v);
[[nodiscard]] std::string describe_string(std::string_view s);
[[nodiscard]] std::string describe_double(double d);

}  // namespace dovrin::json
