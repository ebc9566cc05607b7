#include "text/unicode_props.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(char32_t c) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
    return buf;
}

// Tables from another Unicode version than ICU's would differ on the new
// characters only; say so plainly instead of listing them.
TEST(UnicodeProps, SameUnicodeVersionAsIcu) {
    UVersionInfo icu, ours;
    u_getUnicodeVersion(icu);
    u_versionFromString(ours, dovrin::text::ucd::version);
    char icu_text[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(icu, icu_text);
    EXPECT_TRUE(icu[0] == ours[0] && icu[1] == ours[1])
        << "the tables come from Unicode " << dovrin::text::ucd::version << ", ICU has " << icu_text;
}

TEST(UnicodeProps, AgreeWithIcuOnEveryCodePoint) {
    int alphabetic_mismatches = 0, numeric_mismatches = 0;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const auto u = static_cast<UChar32>(c);
        const bool icu_alphabetic = u_hasBinaryProperty(u, UCHAR_ALPHABETIC);
        const auto type = u_charType(u);
        const bool icu_numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
        if (dovrin::text::is_alphabetic(c) != icu_alphabetic && ++alphabetic_mismatches <= 10) {
            ADD_FAILURE() << hex(c) << ": ICU says Alphabetic " << icu_alphabetic;
        }
        if (dovrin::text::is_numeric(c) != icu_numeric && ++numeric_mismatches <= 10) {
            ADD_FAILURE() << hex(c) << ": ICU says numeric " << icu_numeric;
        }
    }
    EXPECT_EQ(alphabetic_mismatches, 0);
    EXPECT_EQ(numeric_mismatches, 0);
}

// Beyond the last code point nothing is in either table.
TEST(UnicodeProps, NothingBeyondTheCodeSpace) {
    for (char32_t c : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
        EXPECT_FALSE(dovrin::text::is_alphabetic(c)) << hex(c);
        EXPECT_FALSE(dovrin::text::is_numeric(c)) << hex(c);
    }
}

}  // namespace
