#include "text/idna.h"

#include "text/idna_tables.h"
#include "text/normalize.h"
#include "text/punycode.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace dovrin::text {

namespace {

namespace tables = idna_tables;
using tables::BidiClass;
using tables::JoiningType;
using tables::Status;

constexpr std::u32string_view ace_prefix = U"xn--";
constexpr char32_t zwnj = 0x200C, zwj = 0x200D;

const tables::MappingEntry& entry_of(char32_t c) {
    // The last entry that starts at or before c; the first starts at U+0000.
    const auto it = std::upper_bound(tables::mapping.begin(), tables::mapping.end(), c,
                                     [](char32_t v, const tables::MappingEntry& e) { return v < e.first; });
    return *std::prev(it);
}

Status status_of(char32_t c) { return c > 0x10FFFF ? Status::disallowed : entry_of(c).status(); }

std::unexpected<std::string> refused(const char* why) { return std::unexpected<std::string>(why); }

bool is_ascii(std::u32string_view s) {
    return std::all_of(s.begin(), s.end(), [](char32_t c) { return c < 0x80; });
}

// RFC 5892, appendix A: a zero width non-joiner follows a virama or sits
// between letters that join towards it (transparent ones skipped); a zero
// width joiner follows a virama.
bool joiners_allowed(std::u32string_view label) {
    constexpr unsigned virama = 9;
    for (std::size_t i = 0; i < label.size(); ++i) {
        if (label[i] != zwnj && label[i] != zwj) continue;
        if (i > 0 && combining_class(label[i - 1]) == virama) continue;
        if (label[i] == zwj) return false;
        std::size_t before = i;
        JoiningType left = JoiningType::U;
        while (before > 0) {
            left = tables::properties_of(label[--before]).joining;
            if (left != JoiningType::T) break;
        }
        JoiningType right = JoiningType::U;
        for (std::size_t after = i + 1; after < label.size(); ++after) {
            right = tables::properties_of(label[after]).joining;
            if (right != JoiningType::T) break;
        }
        if (left != JoiningType::L && left != JoiningType::D) return false;
        if (right != JoiningType::R && right != JoiningType::D) return false;
    }
    return true;
}

// RFC 5893, section 2: the six conditions on each label of a domain name
// that holds right-to-left characters.
bool bidi_allowed(std::u32string_view label) {
    if (label.empty()) return true;
    std::vector<BidiClass> classes;
    classes.reserve(label.size());
    for (char32_t c : label) classes.push_back(tables::properties_of(c).bidi);
    const auto any_of = [&](std::initializer_list<BidiClass> set) {
        return std::any_of(classes.begin(), classes.end(),
                           [&](BidiClass b) { return std::find(set.begin(), set.end(), b) != set.end(); });
    };
    const auto all_in = [&](std::initializer_list<BidiClass> set) {
        return std::all_of(classes.begin(), classes.end(),
                           [&](BidiClass b) { return std::find(set.begin(), set.end(), b) != set.end(); });
    };
    // The last class that is not a non-spacing mark.
    auto last = std::find_if(classes.rbegin(), classes.rend(), [](BidiClass b) { return b != BidiClass::NSM; });
    if (last == classes.rend()) return false;
    using enum BidiClass;
    switch (classes.front()) {
        case R:
        case AL:
            return all_in({R, AL, AN, EN, ES, CS, ET, ON, BN, NSM}) &&
                   (*last == R || *last == AL || *last == EN || *last == AN) && !(any_of({EN}) && any_of({AN}));
        case L:
            return all_in({L, EN, ES, CS, ET, ON, BN, NSM}) && (*last == L || *last == EN);
        default:
            return false;
    }
}

bool is_bidi_domain(const std::vector<std::u32string>& labels) {
    for (const auto& label : labels)
        for (char32_t c : label) {
            const BidiClass b = tables::properties_of(c).bidi;
            if (b == BidiClass::R || b == BidiClass::AL || b == BidiClass::AN) return true;
        }
    return false;
}

}  // namespace

std::expected<std::string, std::string> idna_to_ascii(std::u32string_view domain) {
    // Map: ignored code points go, mapped ones become their target, and a
    // disallowed one fails the name.
    std::u32string mapped;
    mapped.reserve(domain.size());
    for (char32_t c : domain) {
        if (c > 0x10FFFF) return refused("invalid character in the host");
        const auto& e = entry_of(c);
        switch (e.status()) {
            case Status::valid: mapped += c; break;
            case Status::ignored: break;
            case Status::mapped: mapped.append(tables::mapping_data.data() + e.offset(), e.length()); break;
            case Status::disallowed: return refused("invalid character in the host");
        }
    }
    const std::u32string normalized = nfc(mapped);

    std::vector<std::u32string> labels;
    for (std::size_t start = 0;;) {
        const std::size_t dot = normalized.find(U'.', start);
        std::u32string label = normalized.substr(start, dot == std::u32string::npos ? dot : dot - start);
        const bool encoded = label.starts_with(ace_prefix);
        if (encoded) {
            if (!is_ascii(label)) return refused("invalid Punycode in the host");
            std::string ascii(label.begin() + ace_prefix.size(), label.end());
            auto decoded = punycode_decode(ascii);
            if (!decoded || decoded->empty() || is_ascii(*decoded)) return refused("invalid Punycode in the host");
            label = std::move(*decoded);
            // What a label decodes to must be what processing would have left.
            if (nfc(label) != label || label.starts_with(ace_prefix) || label.find(U'.') != std::u32string::npos)
                return refused("invalid label in the host");
        }
        if (!label.empty() && tables::properties_of(label.front()).mark) return refused("invalid label in the host");
        for (char32_t c : label)
            if (status_of(c) != Status::valid) return refused(encoded ? "invalid label in the host" : "invalid character in the host");
        if (!joiners_allowed(label)) return refused("host breaks the rule for joiners");
        labels.push_back(std::move(label));
        if (dot == std::u32string::npos) break;
        start = dot + 1;
    }
    if (is_bidi_domain(labels))
        for (const auto& label : labels)
            if (!bidi_allowed(label)) return refused("host breaks the rule for right-to-left labels");

    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += '.';
        if (is_ascii(labels[i])) {
            for (char32_t c : labels[i]) out += static_cast<char>(c);
            continue;
        }
        auto encoded = punycode_encode(labels[i]);
        if (!encoded) return refused("invalid label in the host");
        out += "xn--" + *encoded;
    }
    return out;
}

}  // namespace dovrin::text
