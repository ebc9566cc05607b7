// The host-name tables and rules must decide as ICU's implementation of the
// same processing does, for every code point in a few contexts that exercise
// the mapping, the label rules, the right-to-left rule and the joiner rule.
// ICU is the reference on Linux only and is linked by this test alone.
#include "text/idna.h"
#include "text/utf8.h"

#include <gtest/gtest.h>
#include <unicode/uidna.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// What the URL options leave out: hyphen checks and DNS lengths.
constexpr std::uint32_t ignored_errors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                         UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                         UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

struct IcuIdna {
    IcuIdna() {
        UErrorCode status = U_ZERO_ERROR;
        idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    }
    ~IcuIdna() { uidna_close(idna); }

    // The ASCII form, or "!" when ICU refuses the name.
    std::string to_ascii(std::u32string_view domain) const {
        std::string in;
        for (char32_t c : domain) dovrin::text::append_utf8(in, c);
        char out[1024];
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = uidna_nameToASCII_UTF8(idna, in.data(), static_cast<int32_t>(in.size()), out, sizeof out,
                                                 &info, &status);
        if (U_FAILURE(status) || (info.errors & ~ignored_errors) != 0) return "!";
        return std::string(out, static_cast<std::size_t>(n));
    }

    UIDNA* idna = nullptr;
};

std::string ours(std::u32string_view domain) {
    auto r = dovrin::text::idna_to_ascii(domain);
    return r ? *r : "!";
}

std::string show(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%sU+%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

TEST(IdnaAgainstIcu, EveryCodePointInContexts) {
    const IcuIdna icu;
    int mismatches = 0;
    auto compare = [&](std::u32string_view domain) {
        const std::string a = ours(domain), b = icu.to_ascii(domain);
        if (a != b && ++mismatches <= 30) ADD_FAILURE() << show(domain) << ": ours " << a << ", ICU " << b;
    };
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        compare(std::u32string{c});
        compare(std::u32string{U'a', c});
        // Scripts with joining letters, viramas and right-to-left text.
        if (c < 0x3000 || (c >= 0xA800 && c < 0xAB00) || (c >= 0x10800 && c < 0x11FFF)) {
            compare(std::u32string{0x0628, c, 0x0628});
            compare(std::u32string{0x0915, 0x094D, c, 0x0937});
            compare(std::u32string{0x05D0, c});
        }
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
