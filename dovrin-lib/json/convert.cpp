#include "json/convert.h"

#include <limits>

namespace dovrin::json {

Error data_error(std::string message) { return Error{ErrorClass::Data, std::move(message), std::nullopt, {}}; }

namespace {
Status wrong_type(const Value& v, std::string_view expected) {
    return std::unexpected(data_error(invalid_type(describe(v), expected)));
}
}  // namespace

Status from_value(const Value& v, std::string& out) {
    if (!v.is_string()) return wrong_type(v, "a string");
    out = v.as_string();
    return {};
}

namespace {
// Null gives none; anything else is read as T.
template <class T>
Status from_nullable(const Value& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto r = from_value(v, value); !r) return r;
    out = std::move(value);
    return {};
}
}  // namespace

Status from_value(const Value& v, std::int64_t& out) {
    if (v.is_i64()) {
        out = v.as_i64();
    } else if (v.is_u64()) {
        if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(data_error(invalid_value(describe(v), "i64")));
        out = static_cast<std::int64_t>(v.as_u64());
    } else {
        return wrong_type(v, "i64");
    }
    return {};
}

Status from_value(const Value& v, std::optional<std::string>& out) { return from_nullable(v, out); }

Status from_value(const Value& v, std::optional<std::int64_t>& out) { return from_nullable(v, out); }

Status from_value(const Value& v, std::uint32_t& out) {
    if (v.is_u64() && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v.as_u64());
    } else if (v.is_u64() || v.is_i64()) {
        return std::unexpected(data_error(invalid_value(describe(v), "u32")));
    } else {
        return wrong_type(v, "u32");
    }
    return {};
}

Status from_value(const Value& v, std::vector<std::string>& out) {
    if (!v.is_array()) return wrong_type(v, "a sequence");
    std::vector<std::string> list;
    list.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        if (!e.is_string()) return wrong_type(e, "a string");
        list.push_back(e.as_string());
    }
    out = std::move(list);
    return {};
}

Status from_value(const Value& v, Value& out) {
    out = v;
    return {};
}

}  // namespace dovrin::json
