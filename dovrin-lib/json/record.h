#pragma once
// Typed records, declared once as a table of fields and read from JSON text
// (object or array form, with positions and key paths) or from a parsed
// Value. A declaration:
//
//   constexpr json::Field<Guard> guard_fields[] = {
//       json::field<&Guard::access_token>("accessToken", json::Presence::Optional),
//       ...
//   };
//   constexpr json::Record<Guard> guard_record{"SessionWriteGuard", guard_fields};

#include "convert.h"
#include "error.h"
#include "reader.h"
#include "value.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin::json {

enum class Presence {
    Required,   // must be there in either form
    Optional,   // may be left out of an object; an array must still hold it
    Defaulted,  // may be left out of either form
};

template <class T>
struct Field {
    std::string_view key;
    Presence presence;
    Status (*from_text)(TextReader&, T&);
    Status (*from_value)(const Value&, T&);
};

template <class T>
struct Record {
    std::string_view name;  // "Session": messages say "struct Session"
    std::span<const Field<T>> fields;
};

namespace detail {
template <class C, class M>
C class_of(M C::*);
}

template <auto Member>
constexpr auto field(std::string_view key, Presence presence) {
    using T = decltype(detail::class_of(Member));
    return Field<T>{
        key, presence,
        [](TextReader& r, T& obj) { return r.read(obj.*Member); },
        [](const Value& v, T& obj) { return json::from_value(v, obj.*Member); },
    };
}

namespace detail {
template <class T>
std::ptrdiff_t field_index(const Record<T>& rec, std::string_view key) {
    for (std::size_t i = 0; i < rec.fields.size(); ++i)
        if (rec.fields[i].key == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
}
template <class T>
std::string with_elements(const Record<T>& rec) {
    return "struct " + std::string(rec.name) + " with " + std::to_string(rec.fields.size()) + " elements";
}
}  // namespace detail

// Reads one record at the reader's place. What follows it is left unread.
template <class T>
Result<T> read_record(TextReader& r, const Record<T>& rec) {
    T out{};
    auto shape = r.begin_record("struct " + std::string(rec.name));
    if (!shape) return std::unexpected(shape.error());
    if (*shape == TextReader::Shape::Object) {
        std::vector<bool> seen(rec.fields.size());
        for (;;) {
            auto key = r.next_key();
            if (!key) return std::unexpected(key.error());
            if (!*key) break;
            auto idx = detail::field_index(rec, **key);
            if (idx >= 0) {
                // Refused before the repeated member's value is looked at.
                if (seen[idx]) return std::unexpected(r.error(ErrorClass::Data, duplicate_field(**key)));
                seen[idx] = true;
            }
            r.push_key(**key);
            if (auto s = r.colon(); !s) return std::unexpected(s.error());
            auto s = idx >= 0 ? rec.fields[idx].from_text(r, out) : r.skip();
            if (!s) return std::unexpected(s.error());
            r.pop();
        }
        if (auto s = r.close_object(); !s) return std::unexpected(s.error());
        for (std::size_t i = 0; i < rec.fields.size(); ++i)
            if (!seen[i] && rec.fields[i].presence == Presence::Required)
                return std::unexpected(r.error(ErrorClass::Data, missing_field(rec.fields[i].key)));
        return out;
    }
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        r.push_index(i);
        auto more = r.has_element();
        if (!more) return std::unexpected(more.error());
        if (*more) {
            if (auto s = rec.fields[i].from_text(r, out); !s) return std::unexpected(s.error());
        }
        r.pop();
        if (!*more && rec.fields[i].presence != Presence::Defaulted) {
            if (auto s = r.close_array(); !s) return std::unexpected(s.error());
            return std::unexpected(r.error(ErrorClass::Data, invalid_length(i, detail::with_elements(rec))));
        }
    }
    if (auto s = r.close_array(); !s) return std::unexpected(s.error());
    return out;
}

// Reads a record that makes up the whole text.
template <class T>
Result<T> read_record(std::string_view text, const Record<T>& rec) {
    TextReader r(text);
    auto out = read_record(r, rec);
    if (!out) return out;
    if (auto s = r.end(); !s) return std::unexpected(s.error());
    return out;
}

// Reads a record from a parsed value: object members in key order, array
// elements in field order; no positions.
template <class T>
Result<T> read_record(const Value& v, const Record<T>& rec) {
    T out{};
    if (v.is_object()) {
        std::vector<bool> seen(rec.fields.size());
        for (const auto& [key, member] : v.as_object()) {
            auto idx = detail::field_index(rec, key);
            if (idx < 0) continue;
            seen[idx] = true;
            if (auto s = rec.fields[idx].from_value(member, out); !s) return std::unexpected(s.error());
        }
        for (std::size_t i = 0; i < rec.fields.size(); ++i)
            if (!seen[i] && rec.fields[i].presence == Presence::Required)
                return std::unexpected(data_error(missing_field(rec.fields[i].key)));
        return out;
    }
    if (v.is_array()) {
        const auto& arr = v.as_array();
        for (std::size_t i = 0; i < rec.fields.size(); ++i) {
            if (i < arr.size()) {
                if (auto s = rec.fields[i].from_value(arr[i], out); !s) return std::unexpected(s.error());
            } else if (rec.fields[i].presence != Presence::Defaulted) {
                return std::unexpected(data_error(invalid_length(i, detail::with_elements(rec))));
            }
        }
        if (arr.size() > rec.fields.size())
            return std::unexpected(data_error(invalid_length(arr.size(), "fewer elements in array")));
        return out;
    }
    return std::unexpected(data_error(invalid_type(describe(v), "struct " + std::string(rec.name))));
}

}  // namespace dovrin::json
