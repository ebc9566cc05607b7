#pragma once
// The tables behind host-name processing (idna.h) and normalization
// (normalize.h), generated at build time by idna/generate.mjs from Unicode's
// data. Each table is sorted by its first column.

#include <cstdint>
#include <span>

namespace dovrin::text::idna_tables {

// How host-name processing treats a code point, as URLs use it: deviations
// and the characters that only the STD3 rules refuse count as valid.
enum class Status : std::uint8_t { valid = 0, ignored = 1, mapped = 2, disallowed = 3 };

// Holds from `first` up to the next entry's first code point. `packed`: the
// status (2 bits), then the length (5 bits) and offset (25 bits) of a mapped
// entry's target in mapping_data.
struct MappingEntry {
    char32_t first;
    std::uint32_t packed;

    [[nodiscard]] Status status() const { return static_cast<Status>(packed & 3); }
    [[nodiscard]] std::uint32_t length() const { return (packed >> 2) & 31; }
    [[nodiscard]] std::uint32_t offset() const { return packed >> 7; }
};

// The character properties that hold from `first` up to the next run. `packed`:
// canonical combining class (8 bits), Bidi_Class (5 bits, BidiClass's order),
// Joining_Type (3 bits, JoiningType's order), General_Category Mark (1 bit).
struct PropertyRun {
    char32_t first;
    std::uint32_t packed;
};

enum class BidiClass : std::uint8_t {
    L, R, AL, EN, ES, ET, AN, CS, NSM, BN, B, S, WS, ON, LRE, LRO, RLE, RLO, PDF, LRI, RLI, FSI, PDI
};
enum class JoiningType : std::uint8_t { U, C, D, L, R, T };

// A code point's full canonical decomposition: `length` code points from
// `offset` in decomposition_data. Hangul syllables are not listed.
struct Decomposition {
    char32_t code_point;
    std::uint32_t offset;
    std::uint32_t length;
};

// `first` followed by `second` composes to `composite`.
struct Composition {
    char32_t first;
    char32_t second;
    char32_t composite;
};

extern const std::span<const MappingEntry> mapping;
extern const std::span<const char32_t> mapping_data;
extern const std::span<const PropertyRun> properties;
extern const std::span<const Decomposition> decompositions;
extern const std::span<const char32_t> decomposition_data;
extern const std::span<const Composition> compositions;

// The Unicode version of the data ("15.0.0").
extern const char version[];

struct CharProperties {
    unsigned combining_class;
    BidiClass bidi;
    JoiningType joining;
    bool mark;  // General_Category Mn, Mc or Me
};

// Looked up in `properties` (defined beside the normalization code).
[[nodiscard]] CharProperties properties_of(char32_t c);

}  // namespace dovrin::text::idna_tables
