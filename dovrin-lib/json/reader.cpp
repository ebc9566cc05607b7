/*
 * Implements TextReader, a byte-level pull parser over JSON text. It keeps a cursor into the text,
 * a countdown of allowed nesting levels, a path of member keys and element indices, and a stack of
 * "no member read yet" flags, one per open record container. parse_value dispatches on the first
 * non-whitespace byte to the scalar parsers or to parse_array and parse_object, which recurse
 * through parse_value; enter and leave bracket each container level. The record-facing calls reuse
 * the same member and element loops, so a caller can drive one container step by step; they must
 * run in open, step, close order to keep the flag stack and depth counter balanced. Every error
 * carries a line and column computed from the cursor, plus a copy of the current path.
 */
#include "json/reader.h"

#include "base/try.h"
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
    // Rescans from the start on each call, so it costs time linear in index; that cost is only
    // paid when an error is built. Each newline before index adds a line and moves line_start past
    // it, so column is the byte offset from the last newline: index 5 in "ab\ncde" gives one added
    // line and column 2.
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

// The position is at the cursor, just after the bytes already consumed.
Error TextReader::error(ErrorClass cls, std::string message) const {
    return Error{cls, std::move(message), position_of(i_), path_};
}

Error TextReader::peek_error(ErrorClass cls, std::string message) const {
    // The position is one past the cursor, clamped to the text's end, so it includes the byte that
    // was peeked at but not consumed.
    return Error{cls, std::move(message), position_of(std::min(i_ + 1, s_.size())), path_};
}

// Skips only space, tab, newline and carriage return, advancing the cursor. It returns the next
// byte without consuming it, or none at the end of the text.
std::optional<unsigned char> TextReader::peek_ws() {
    while (i_ < s_.size()) {
        char c = s_[i_];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') ++i_;
        else return static_cast<unsigned char>(c);
    }
    return std::nullopt;
}

Status TextReader::enter() {
    // The counter starts at max_depth + 1, so 127 nested containers succeed and the 128th reaches
    // zero. The decrement is undone there because no leave will follow a failed enter.
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return std::unexpected(peek_error(ErrorClass::Syntax, "recursion limit exceeded"));
    }
    return {};
}

// ---- scalars -------------------------------------------------------------------

Status TextReader::parse_ident(std::string_view rest) {
    // The caller has already consumed the first letter. Each remaining byte is consumed before it
    // is compared, so a mismatch is reported just after the wrong byte.
    for (char expected : rest) {
        if (i_ >= s_.size()) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_value)));
        if (s_[i_++] != expected) return std::unexpected(error(ErrorClass::Syntax, "expected ident"));
    }
    return {};
}

Status TextReader::parse_hex4(std::uint16_t& out) {
    // With fewer than four bytes left, the cursor jumps to the end so the EOF error points there.
    if (i_ + 4 > s_.size()) {
        i_ = s_.size();
        return std::unexpected(error(ErrorClass::Syntax, std::string(eof_string)));
    }
    std::uint16_t v = 0;
    bool ok = true;
    // All four bytes are consumed before a bad digit is reported, so "invalid escape" points after
    // the whole group. "00e9" gives 0xE9.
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
        // Unescaped bytes are copied in whole runs, which stop at a quote, a backslash or a byte
        // below 0x20.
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
        // The only byte left to reach here is one below 0x20, which JSON forbids raw inside a
        // string.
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
                TRY(parse_hex4(first));
                // A unit in the trailing-surrogate range cannot come first.
                if (first >= 0xDC00 && first <= 0xDFFF)
                    return std::unexpected(error(ErrorClass::Syntax, "lone leading surrogate in hex escape"));
                // A unit outside the surrogate ranges is a code point of its own, up to U+FFFF.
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
                TRY(parse_hex4(second));
                if (second < 0xDC00 || second > 0xDFFF)
                    return std::unexpected(error(ErrorClass::Syntax, "lone leading surrogate in hex escape"));
                // The two units combine into one code point: D83D then DE00 gives 0x10000 + (0x3D
                // << 10 | 0x200) = 0x1F600.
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
    // Callers only get here with the cursor on '-' or a digit.
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return std::unexpected(error(ErrorClass::Syntax, std::string(eof_value)));
    auto c = static_cast<unsigned char>(s_[i_++]);
    std::uint64_t mag = 0;
    bool overflow = false;
    if (c == '0') {
        // A leading zero may not be followed by more digits, so "01" is rejected with the second
        // digit included in the position.
        if (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_])))
            return std::unexpected(peek_error(ErrorClass::Syntax, "invalid number"));
    } else if (c >= '1' && c <= '9') {
        mag = c - '0';
        while (i_ < s_.size() && is_digit(static_cast<unsigned char>(s_[i_]))) {
            unsigned d = static_cast<unsigned char>(s_[i_++]) - '0';
            // This tests whether mag * 10 + d still fits in 64 bits. After the first overflow, mag
            // stops growing and the number goes to the decimal path as a double; for example,
            // 18446744073709551616 overflows.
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
        // A fraction needs at least one digit. "1." at the end of the text is an EOF error, and
        // "1.x" is an invalid number.
        if (!digit) {
            if (i_ < s_.size()) return std::unexpected(peek_error(ErrorClass::Syntax, "invalid number"));
            return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
        }
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        is_float = true;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        // An exponent needs a digit after its optional sign. The offending byte is consumed so the
        // error position includes it.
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
        // A magnitude of 2^63 maps straight to the i64 minimum, because negating it as an i64
        // would overflow. A negative zero has mag 0 and falls through to the double path.
        if (mag != 0 && mag <= i64_min_mag) {
            out = Value(mag == i64_min_mag ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(mag));
            return {};
        }
    }
    bool out_of_range = false;
    // The whole lexeme, with its sign, fraction and exponent, is converted at once.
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
            TRY(parse_ident("ull"));
            out = Value(nullptr);
            return {};
        case 't':
            ++i_;
            TRY(parse_ident("rue"));
            out = Value(true);
            return {};
        case 'f':
            ++i_;
            TRY(parse_ident("alse"));
            out = Value(false);
            return {};
        case '"': {
            ++i_;
            std::string s;
            TRY(parse_string(s));
            out = Value(std::move(s));
            return {};
        }
        case '[':
            // The depth check runs before the bracket is consumed, so a depth error, built by
            // peek_error, points at the bracket itself.
            TRY(enter());
            ++i_;
            return parse_array(out);
        case '{':
            TRY(enter());
            ++i_;
            return parse_object(out);
        default:
            if (*c == '-' || is_digit(*c)) return parse_number(out);
            return std::unexpected(peek_error(ErrorClass::Syntax, "expected value"));
    }
}

// The closing bracket is left unconsumed for close_seq. On the first call, any byte other than ']'
// starts an element without a comma. Later calls need a comma followed by something other than
// ']', so "[1,]" is a trailing comma error.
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
    // On this path the byte is ']'. Consuming it and calling leave balances the enter made when
    // the array opened.
    if (*c == ']') {
        ++i_;
        leave();
        return {};
    }
    // A record array closed while elements remain reaches here. A comma followed by ']' is
    // reported as a trailing comma; anything else is trailing characters.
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
        // The index is pushed before the separator check, so errors about commas carry the index
        // of the element expected next.
        push_index(arr.size());
        if (!TRY(element_follows(first))) {
            pop();
            break;
        }
        Value v;
        TRY(parse_value(v));
        pop();
        arr.push_back(std::move(v));
    }
    TRY(close_seq());
    out = Value(std::move(arr));
    return {};
}

Result<std::optional<std::string>> TextReader::member_key(bool& first) {
    // Until a key has been read, errors belong to an unreadable member: "?".
    push({"?", false});
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_object)));
    // The brace is not consumed here; parse_object and close_object consume it.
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
    // This check is reached for both the first member and the one after a comma.
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    if (*c == '}') return std::unexpected(peek_error(ErrorClass::Syntax, "trailing comma"));
    if (*c != '"') return std::unexpected(peek_error(ErrorClass::Syntax, "key must be a string"));
    ++i_;
    std::string key;
    TRY(parse_string(key));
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
        auto key = TRY(member_key(first));
        if (!key) break;
        push_key(*key);
        TRY(colon());
        Value v;
        TRY(parse_value(v));
        pop();
        // When keys repeat, the later value replaces the earlier one.
        obj.insert_or_assign(std::move(*key), std::move(v));
    }
    ++i_;  // the "}" that member_key saw
    leave();
    out = Value(std::move(obj));
    return {};
}

// ---- single values ---------------------------------------------------------------

Error TextReader::invalid_type_here(std::string_view expected) {
    // A scalar is parsed so that describe can name what was found, and the error then points after
    // the scalar. A container is reported at its first byte without being consumed. If the scalar
    // itself fails to parse, that syntax error is returned instead.
    auto data = [&](const std::string& found) {
        return error(ErrorClass::Data, invalid_type(found, expected));
    };
    auto c = peek();
    // peek does not skip whitespace, so callers reach here with it already skipped.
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
    // While untracked_ is above zero, push and pop do nothing, so the skipped value's inner keys
    // never enter the path and errors keep the enclosing member's path.
    ++untracked_;
    Value ignored;
    auto r = parse_value(ignored);
    --untracked_;
    return r;
}

Result<TextReader::Kind> TextReader::next_kind() {
    // Only the first byte is inspected and none is consumed, so the matching read_ call starts on
    // that byte.
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    switch (*c) {
        case 'n': return Kind::Null;
        case 't': case 'f': return Kind::Boolean;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default:
            if (*c == '-' || is_digit(*c)) return Kind::Number;
            return std::unexpected(peek_error(ErrorClass::Syntax, "expected value"));
    }
}

Status TextReader::read_null() {
    // This steps over the 'n' that next_kind saw.
    ++i_;
    return parse_ident("ull");
}

Status TextReader::read_string(std::string& out) {
    ++i_;
    return parse_string(out);
}

Status TextReader::read_number(Value& out) { return parse_number(out); }

Status TextReader::open_container() {
    TRY(enter());
    ++i_;
    // Each open container gets its own flag; close_object and close_array pop it.
    first_.push_back(true);
    return {};
}

Status TextReader::open_array() { return open_container(); }

Status TextReader::end() {
    if (peek_ws()) return std::unexpected(peek_error(ErrorClass::Syntax, "trailing characters"));
    return {};
}

// ---- records -------------------------------------------------------------------

Result<TextReader::Shape> TextReader::begin_record(std::string_view expected) {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_value)));
    // Only objects and arrays open a record; any other value becomes a data error naming what was
    // found.
    if (*c != '{' && *c != '[') return std::unexpected(invalid_type_here(expected));
    const Shape shape = *c == '{' ? Shape::Object : Shape::Array;
    TRY(open_container());
    return shape;
}

Result<std::optional<std::string>> TextReader::next_key() {
    // The flag is copied out and written back because a vector<bool> element is a proxy that
    // cannot bind to member_key's bool&.
    bool first = first_.back();
    auto r = member_key(first);
    first_.back() = first;
    return r;
}

Status TextReader::close_object() {
    auto c = peek_ws();
    if (!c) return std::unexpected(peek_error(ErrorClass::Syntax, std::string(eof_object)));
    // This is reached after next_key returned none with '}' still unconsumed. Consuming it
    // balances the enter and the pushed flag.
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
    // The flag is popped only when the array closed; on error the stack is left as it was.
    if (r) first_.pop_back();
    return r;
}

// ---- entry points --------------------------------------------------------------

Result<Value> parse(std::string_view text) {
    TextReader r(text);
    Value v;
    TRY(r.read(v));
    // Anything but whitespace after the value is an error.
    TRY(r.end());
    return v;
}

Result<Value> parse_first(std::string_view text) {
    TextReader r(text);
    Value v;
    // Unlike parse, bytes after the first value are never examined.
    TRY(r.read(v));
    return v;
}

}  // namespace dovrin::json
