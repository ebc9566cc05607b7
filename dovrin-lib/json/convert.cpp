#include "json/convert.h"

#include "base/try.h"

#include <limits>

namespace dovrin::json {

using Kind = TextReader::Kind;

Error data_error(std::string message) { return Error{ErrorClass::Data, std::move(message), std::nullopt, {}}; }

namespace {

struct KindOf {
    Kind operator()(std::nullptr_t) const { return Kind::Null; }
    Kind operator()(bool) const { return Kind::Boolean; }
    Kind operator()(const std::string&) const { return Kind::String; }
    Kind operator()(const Array&) const { return Kind::Array; }
    Kind operator()(const Object&) const { return Kind::Object; }
    template <class Number>
    Kind operator()(Number) const { return Kind::Number; }  // u64, i64, double
};

}  // namespace

Result<Kind> Source::next_kind() {
    if (text_) return text_->next_kind();
    return std::visit(KindOf{}, value_->storage());
}

Status Source::take_number(Value& out) {
    if (text_) return text_->read_number(out);
    out = *value_;
    return {};
}

Error Source::data(std::string message) const {
    if (text_) return text_->error(ErrorClass::Data, std::move(message));
    return data_error(std::move(message));
}

Error Source::wrong_type(std::string_view expected) {
    if (text_) return text_->invalid_type_here(expected);
    return data_error(invalid_type(describe(*value_), expected));
}

Status Source::read(Value& out) {
    if (text_) return text_->read(out);
    out = *value_;
    return {};
}

Status Source::read(std::string& out) {
    if (TRY(next_kind()) != Kind::String) return std::unexpected(wrong_type("a string"));
    if (text_) return text_->read_string(out);
    out = value_->as_string();
    return {};
}

template <class T>
Status Source::read_nullable(std::optional<T>& out) {
    if (TRY(next_kind()) == Kind::Null) {
        if (text_) TRY(text_->read_null());
        out.reset();
        return {};
    }
    T value{};
    TRY(read(value));
    out = std::move(value);
    return {};
}

Status Source::read(std::optional<std::string>& out) { return read_nullable(out); }

Status Source::read(std::optional<std::int64_t>& out) { return read_nullable(out); }

Status Source::read(std::int64_t& out) {
    if (TRY(next_kind()) != Kind::Number) return std::unexpected(wrong_type("i64"));
    Value v;
    TRY(take_number(v));
    if (v.is_i64()) {
        out = v.as_i64();
    } else if (v.is_u64()) {
        if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(data(invalid_value(describe(v), "i64")));
        out = static_cast<std::int64_t>(v.as_u64());
    } else {
        return std::unexpected(data(invalid_type(describe(v), "i64")));
    }
    return {};
}

Status Source::read(std::uint32_t& out) {
    if (TRY(next_kind()) != Kind::Number) return std::unexpected(wrong_type("u32"));
    Value v;
    TRY(take_number(v));
    if (v.is_u64() && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v.as_u64());
    } else if (v.is_double()) {
        return std::unexpected(data(invalid_type(describe(v), "u32")));
    } else {
        // Negative, or beyond 32 bits.
        return std::unexpected(data(invalid_value(describe(v), "u32")));
    }
    return {};
}

Status Source::read(std::vector<std::string>& out) {
    if (TRY(next_kind()) != Kind::Array) return std::unexpected(wrong_type("a sequence"));
    std::vector<std::string> list;
    if (text_) {
        TRY(text_->open_array());
        for (;;) {
            text_->push_index(list.size());
            if (!TRY(text_->has_element())) break;
            TRY(read(list.emplace_back()));
            text_->pop();
        }
        text_->pop();
        TRY(text_->close_array());
    } else {
        // Parsed values carry no path: elements are read on their own.
        list.reserve(value_->as_array().size());
        for (const auto& element : value_->as_array()) {
            Source source(element);
            TRY(source.read(list.emplace_back()));
        }
    }
    out = std::move(list);
    return {};
}

}  // namespace dovrin::json
