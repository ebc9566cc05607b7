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

#include "base/try.h"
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
    Status (*read)(Source&, T&);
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
    return Field<T>{key, presence, [](Source& source, T& obj) { return source.read(obj.*Member); }};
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
    Source source(r);
    const auto shape = TRY(r.begin_record("struct " + std::string(rec.name)));
    if (shape == TextReader::Shape::Object) {
        std::vector<bool> seen(rec.fields.size());
        while (auto key = TRY(r.next_key())) {
            auto idx = detail::field_index(rec, *key);
            if (idx >= 0) {
                // Refused before the repeated member's value is looked at.
                if (seen[idx]) return std::unexpected(r.error(ErrorClass::Data, duplicate_field(*key)));
                seen[idx] = true;
            }
            r.push_key(*key);
            TRY(r.colon());
            TRY(idx >= 0 ? rec.fields[idx].read(source, out) : r.skip());
            r.pop();
        }
        TRY(r.close_object());
        for (std::size_t i = 0; i < rec.fields.size(); ++i)
            if (!seen[i] && rec.fields[i].presence == Presence::Required)
                return std::unexpected(r.error(ErrorClass::Data, missing_field(rec.fields[i].key)));
        return out;
    }
    for (std::size_t i = 0; i < rec.fields.size(); ++i) {
        r.push_index(i);
        const bool more = TRY(r.has_element());
        if (more) TRY(rec.fields[i].read(source, out));
        r.pop();
        if (!more && rec.fields[i].presence != Presence::Defaulted) {
            TRY(r.close_array());
            return std::unexpected(r.error(ErrorClass::Data, invalid_length(i, detail::with_elements(rec))));
        }
    }
    TRY(r.close_array());
    return out;
}

// Reads a record that makes up the whole text.
template <class T>
Result<T> read_record(std::string_view text, const Record<T>& rec) {
    TextReader r(text);
    auto out = TRY(read_record(r, rec));
    TRY(r.end());
    return out;
}

// Reads a record from a parsed value: object members in key order, array
// elements in field order; no positions.
template <class T>
Result<T> read_record(const Value& v, const Record<T>& rec) {
    T out{};
    auto read_field = [&](std::size_t i, const Value& member) {
        Source source(member);
        return rec.fields[i].read(source, out);
    };
    if (v.is_object()) {
        std::vector<bool> seen(rec.fields.size());
        for (const auto& [key, member] : v.as_object()) {
            auto idx = detail::field_index(rec, key);
            if (idx < 0) continue;
            seen[idx] = true;
            TRY(read_field(static_cast<std::size_t>(idx), member));
        }
        for (std::size_t i = 0; i < rec.fields.size(); ++i)
            if (!seen[i] && rec.fields[i].presence == Presence::Required)
                return std::unexpected(data_error(missing_field(rec.fields[i].key)));
        return out;
    }
    if (v.is_array()) {
        const auto& arr = v.as_array();
        for (std::size_t i = 0; i < rec.fields.size(); ++i) {
            if (i < arr.size()) TRY(read_field(i, arr[i]));
            else if (rec.fields[i].presence != Presence::Defaulted)
                return std::unexpected(data_error(invalid_length(i, detail::with_elements(rec))));
        }
        if (arr.size() > rec.fields.size())
            return std::unexpected(data_error(invalid_length(arr.size(), "fewer elements in array")));
        return out;
    }
    return std::unexpected(data_error(invalid_type(describe(v), "struct " + std::string(rec.name))));
}

}  // namespace dovrin::json
