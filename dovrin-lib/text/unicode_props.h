#pragma once
// Two Unicode character properties, from tables generated at build time out
// of the Unicode Character Database (see ucd/generate.mjs).

#include <span>

namespace dovrin::text {

// The derived property Alphabetic: letters, letter numbers and the marks and
// signs that behave as letters (Chinese characters among them).
[[nodiscard]] bool is_alphabetic(char32_t c);

// The general categories Nd, Nl and No: decimal digits of every script,
// letter numbers (roman numerals) and other numbers (superscripts, fractions).
[[nodiscard]] bool is_numeric(char32_t c);

namespace ucd {

// Inclusive range of code points.
struct CodePointRange {
    char32_t first;
    char32_t last;
};

// Sorted, disjoint and never touching, so that one binary search decides.
extern const std::span<const CodePointRange> alphabetic;
extern const std::span<const CodePointRange> numeric;

// The Unicode version of the database the tables came from ("15.0.0").
extern const char version[];

}  // namespace ucd

}  // namespace dovrin::text
