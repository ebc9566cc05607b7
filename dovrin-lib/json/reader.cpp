#include "json/reader.h"

#include "json/decimal.h"
#include "text/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace dovrin::json {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// ---- positions and errors ---------------------------------------------------

Position TextReader::position_of(std::size_t index) const {
    Position p;
    std::size_t line_start = 0;
    for (std::size_t j = 0; j < index && j < s_.size(); ++j) {
        if (s_[j] == '\n') {
            ++p.line;
            line_start = j + 1;
        }
    }
    p.column = index - line_start;
    return p;
}

Error TextReader::error(ErrorClass cls, std::string message) const {
    return Error{cls, std::move(message), position_of(i_), path_};
}

Error TextReader::peek_error(ErrorClass cls, std::string message) const {
    return Error{cls, std::move(message), position_of(std::min(i_ + 1, s_.size())), path_};
}

std::optional<unsigned char> TextReader::peek_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
        else return static_cast<unsigned char>(c);
    }
    return std::nullopt;
}

Status TextReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(peek_error(ErrorClass::Syntax, "recursion limit exceeded"));
    }
    return {};
}

// ---- scalars -------------------------------------------------------------------

Status TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= s_.size()) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_value)));
        if (s_[i_++] != expected) return std::unexpected(error(ErrorClass::Syntax, "expected ident"));
    }
    return {};
}

Status TextReader::parse_hex4(std::uint16_t& out) {
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return std::unexpected(error(ErrorClass::Syntax, std::string(eof_string)));
    }
    std::uint16_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        auto c = static_cast<unsigned char>(s_[i_ + k]);
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        v = static_cast<std::uint16_t>(v * 16 + (d < 0 ? 0 : d));
    }
    i_ += 4;
    if (!ok) return std::unexpected(error(ErrorClass::Syntax, "invalid escape"));
    out = v;
    return {};
}

Status TextReader::parse_string(std::string& out) {
    out.clear();
    const std::size_t n = s_.size();
    for (;;) {
        std::size_t start = i_;
        while (i_ < n) {
            auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++i_;
        }
        out.append(s_.substr(start, i_ - start));
        if (i_ == n) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_string)));
        char c = s_[i_++];
        if (c == '"') {
            // Escapes only ever add valid UTF-8, so checking the result checks the raw bytes.
            if (!text::is_valid_utf8(out)) return std::unexpected(error(ErrorClass::Syntax, "invalid unicode code point"));
            return {};
        }
        if (c != '\\')
            return std::unexpected(
                error(ErrorClass::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
        if (i_ >= n) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_string)));
        switch (s_[i_++]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                std::uint16_t first = 0;
                if (auto r = parse_hex4(first); !r) return r;
                if (first >= 0xDC00 && first <= 0xDFFF)
                    return std::unexpected(error(ErrorClass::Syntax, "lone leading surrogate in hex escape"));
                if (first < 0xD800 || first > 0xDBFF) {
                    text::append_utf8(out, first);
                    break;
                }
                // A leading surrogate must be followed by "\u" and a trailing one.
                for (char want : {'\\', 'u'}) {
                    if (i_ >= n) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_string)));
                    if (s_[i_++] != want)
                        return std::unexpected(error(ErrorClass::Syntax, "unexpected end of hex escape"));
                }
                std::uint16_t second = 0;
                if (auto r = parse_hex4(second); !r) return r;
                if (second < 0xDC00 || second > 0xDFFF)
                    return std::unexpected(error(ErrorClass::Syntax, "lone leading surrogate in hex escape"));
                text::append_utf8(out, 0x10000 + ((static_cast<char32_t>(first - 0xD800) << 10) | (second - 0xDC00)));
                break;
            }
            default:
                return std::unexpected(error(ErrorClass::Syntax, "invalid escape"));
        }
    }
}

Status TextReader::parse_number(Value& out) {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_value)));
    auto c = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t mag = 0;
    bool overflow = false;
    if (c == '0') {
        if (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_])))
            return std::unexpected(peek_error(ErrorClass::Syntax, "invalid number"));
    } else if (c >= '1' && c <= '9') {
        mag = c - '0';
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) {
            unsigned d = static_cast<unsigned char>(s_[i_++]) - '0';
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else mag = mag * 10 + d;
        }
    } else {
        return std::unexpected(error(ErrorClass::Syntax, "invalid number"));
    }
    bool is_float = overflow;
    if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        is_float = true;
        bool digit = false;
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) {
            ++i_;
            digit = true;
        }
        if (!digit) {
            if (i_ < s_.size()) return std::unexpected(peek_error(ErrorClass::Syntax, "invalid number"));
            return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
        }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        is_float = true;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (i_ >= s_.size() || !is_digit(static_cast<unsigned char>(s_[i_]))) {
            if (i_ < s_.size()) ++i_;
            return std::unexpected(error(ErrorClass::Syntax, "invalid number"));
        }
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (!is_float) {
        if (!negative) {
            out = Value(mag);
            return {};
        }
        // Minus zero and magnitudes beyond i64 become doubles.
        constexpr std::uint64_t i64_min_mag = std::uint64_t{1} << 63;
        if (mag != 0 && mag <= i64_min_mag) {
            out = Value(mag == i64_min_mag ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag));
            return {};
        }
    }
    bool out_of_range = false;
    double d = decimal_to_double(std::string(s_.substr(start, i_ - start)), out_of_range);
    if (out_of_range) return std::unexpected(error(ErrorClass::Syntax, "number out of range"));
    out = Value(d);
    return {};
}

// ---- values --------------------------------------------------------------------

Status TextReader::parse_value(Value& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    switch (*c) {
        case 'n':
            ++i_;
            if (auto r = parse_ident("ull"); !r) return r;
            out = Value(nullptr);
            return {};
        case 't':
            ++i_;
            if (auto r = parse_ident("rue"); !r) return r;
            out = Value(true);
            return {};
        case 'f':
            ++i_;
            if (auto r = parse_ident("alse"); !r) return r;
            out = Value(false);
            return {};
        case '"': {
            ++i_;
            std::string s;
            if (auto r = parse_string(s); !r) return r;
            out = Value(std::move(s));
            return {};
        }
        case '[':
            if (auto r = enter(); !r) return r;
            ++i_;
            return parse_array(out);
        case '{':
            if (auto r = enter(); !r) return r;
            ++i_;
            return parse_object(out);
        default:
            if (*c == '-' || is_digit(*c)) return parse_number(out);
            return std::unexpected(peek_error(ErrorClass::Syntax, "expected value"));
    }
}

Result<bool> TextReader::element_follows(bool& first) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_list)));
    if (*c == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*c != ',') return std::unexpected(peek_error(ErrorClass::Syntax, "expected `,` or `]`"));
    ++i_;
    auto next = peek_ws();
    if (!next) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*next == ']') return std::unexpected(peek_error(ErrorClass::Syntax, "trailing comma"));
    return true;
}

Status TextReader::close_seq() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_list)));
    if (*c == ']') {
        ++i_;
        leave();
        return {};
    }
    if (*c == ',') {
        ++i_;
        auto next = peek_ws();
        if (next && *next == ']') return std::unexpected(peek_error(ErrorClass::Syntax, "trailing comma"));
    }
    return std::unexpected(peek_error(ErrorClass::Syntax, "trailing characters"));
}

Status TextReader::parse_array(Value& out) {
    Array arr;
    bool first = true;
    for (;;) {
        push_index(arr.size());
        auto more = element_follows(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            pop();
            break;
        }
        Value v;
        if (auto r = parse_value(v); !r) return r;
        pop();
        arr.push_back(std::move(v));
    }
    if (auto r = close_seq(); !r) return r;
    out = Value(std::move(arr));
    return {};
}

Result<std::optional<std::string>> TextReader::member_key(bool& first) {
    // Until a key has been read, errors belong to an unreadable member: "?".
    push({"?", false});
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_object)));
    if (*c == '}') {
        pop();
        return std::optional<std::string>();
    }
    if (first) {
        first = false;
    } else if (*c == ',') {
        ++i_;
        c = peek_ws();
    } else {
        return std::unexpected(peek_error(ErrorClass::Syntax, "expected `,` or `}`"));
    }
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c == '}') return std::unexpected(peek_error(ErrorClass::Syntax, "trailing comma"));
    if (*c != '"') return std::unexpected(peek_error(ErrorClass::Syntax, "key must be a string"));
    ++i_;
    std::string key;
    if (auto r = parse_string(key); !r) return std::unexpected(r.error());
    pop();
    return std::optional<std::string>(std::move(key));
}

Status TextReader::colon() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_object)));
    if (*c != ':') return std::unexpected(peek_error(ErrorClass::Syntax, "expected `:`"));
    ++i_;
    return {};
}

Status TextReader::parse_object(Value& out) {
    Object obj;
    bool first = true;
    for (;;) {
        auto key = member_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        push_key(**key);
        if (auto r = colon(); !r) return r;
        Value v;
        if (auto r = parse_value(v); !r) return r;
        pop();
        obj.insert_or_assign(std::move(**key), std::move(v));
    }
    ++i_;  // the "}" that member_key saw
    leave();
    out = Value(std::move(obj));
    return {};
}

// ---- typed reads ---------------------------------------------------------------

Error TextReader::invalid_type_here(std::string_view expected) {
    auto data = [&](const std::string& found) {
        return error(ErrorClass::Data, invalid_type(found, expected));
    };
    auto c = peek();
    if (!c) return peek_error(ErrorClass::Syntax, std::string(eof_value));
    switch (*c) {
        case '[': return data("sequence");
        case '{': return data("map");
        case 'n': case 't': case 'f': case '"': {
            Value v;
            if (auto r = parse_value(v); !r) return r.error();
            return data(describe(v));
        }
        default:
            if (*c == '-' || is_digit(*c)) {
                Value v;
                if (auto r = parse_number(v); !r) return r.error();
                return data(describe(v));
            }
            return peek_error(ErrorClass::Syntax, "expected value");
    }
}

Status TextReader::read(Value& out) { return parse_value(out); }

Status TextReader::skip() {
    ++untracked_;
    Value ignored;
    auto r = parse_value(ignored);
    --untracked_;
    return r;
}

Status TextReader::read(std::string& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c != '"') return std::unexpected(invalid_type_here("a string"));
    ++i_;
    return parse_string(out);
}

template <class T>
Status TextReader::read_nullable(std::optional<T>& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c == 'n') {
        ++i_;
        if (auto r = parse_ident("ull"); !r) return r;
        out.reset();
        return {};
    }
    T value{};
    if (auto r = read(value); !r) return r;
    out = std::move(value);
    return {};
}

Status TextReader::read(std::optional<std::string>& out) { return read_nullable(out); }

Status TextReader::read(std::optional<std::int64_t>& out) { return read_nullable(out); }

Status TextReader::read(std::int64_t& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type_here("i64"));
    Value v;
    if (auto r = parse_number(v); !r) return r;
    if (v.is_i64()) {
        out = v.as_i64();
    } else if (v.is_u64()) {
        if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(error(ErrorClass::Data, invalid_value(describe(v), "i64")));
        out = static_cast<std::int64_t>(v.as_u64());
    } else {
        return std::unexpected(error(ErrorClass::Data, invalid_type(describe(v), "i64")));
    }
    return {};
}

Status TextReader::read(std::uint32_t& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c != '-' && !is_digit(*c)) return std::unexpected(invalid_type_here("u32"));
    Value v;
    if (auto r = parse_number(v); !r) return r;
    if (v.is_u64() && v.as_u64() <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(v.as_u64());
    } else if (v.is_double()) {
        return std::unexpected(error(ErrorClass::Data, invalid_type(describe(v), "u32")));
    } else {
        return std::unexpected(error(ErrorClass::Data, invalid_value(describe(v), "u32")));
    }
    return {};
}

Status TextReader::read(std::vector<std::string>& out) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c != '[') return std::unexpected(invalid_type_here("a sequence"));
    if (auto r = enter(); !r) return r;
    ++i_;
    out.clear();
    bool first = true;
    for (;;) {
        push_index(out.size());
        auto more = element_follows(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) {
            pop();
            break;
        }
        std::string s;
        if (auto r = read(s); !r) return r;
        pop();
        out.push_back(std::move(s));
    }
    return close_seq();
}

Status TextReader::end() {
    if (peek_ws()) return std::unexpected(peek_error(ErrorClass::Syntax, "trailing characters"));
    return {};
}

// ---- records -------------------------------------------------------------------

Result<TextReader::Shape> TextReader::begin_record(std::string_view expected) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c != '{' && *c != '[') return std::unexpected(invalid_type_here(expected));
    if (auto r = enter(); !r) return std::unexpected(r.error());
    ++i_;
    first_.push_back(true);
    return *c == '{' ? Shape::Object : Shape::Array;
}

Result<std::optional<std::string>> TextReader::next_key() {
    bool first = first_.back();
    auto r = member_key(first);
    first_.back() = first;
    return r;
}

Status TextReader::close_object() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_object)));
    if (*c == '}') {
        ++i_;
        leave();
        first_.pop_back();
        return {};
    }
    if (*c == ',') return std::unexpected(peek_error(ErrorClass::Syntax, "trailing comma"));
    return std::unexpected(peek_error(ErrorClass::Syntax, "trailing characters"));
}

Result<bool> TextReader::has_element() {
    bool first = first_.back();
    auto r = element_follows(first);
    first_.back() = first;
    return r;
}

Status TextReader::close_array() {
    auto r = close_seq();
    if (r) first_.pop_back();
    return r;
}

// ---- entry points --------------------------------------------------------------

Result<Value> parse(std::string_view text) {
    TextReader r(text);
    Value v;
    if (auto s = r.read(v); !s) return std::unexpected(s.error());
    if (auto s = r.end(); !s) return std::unexpected(s.error());
    return v;
}

Result<Value> parse_first(std::string_view text) {
    TextReader r(text);
    Value v;
    if (auto s = r.read(v); !s) return std::unexpected(s.error());
    return v;
}

}  // namespace dovrin::json
