#pragma once
// Small conveniences over the JSON module for the replies this library builds.

#include "json/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace dovrin::jglue {

inline json::Value object1(std::string key, json::Value value) {
    json::Object o;
    o.emplace(std::move(key), std::move(value));
    return json::Value(std::move(o));
}

inline json::Value string_value(std::string s) { return json::Value(std::move(s)); }
inline json::Value bool_value(bool b) { return json::Value(b); }
inline bool is_null(const json::Value& v) { return v.is_null(); }

// The member `key` when `v` is an object that has it.
inline const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

inline const std::string* as_string(const json::Value& v) { return v.is_string() ? &v.as_string() : nullptr; }

inline std::string compact(const json::Value& v) { return json::write_compact(v); }

// One JSON value making up the whole text (white space around it allowed),
// within the nesting limit; none otherwise.
inline std::optional<json::Value> parse_exact(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace dovrin::jglue
