// Host names to ASCII: Punycode against RFC 3492's samples, and the IDNA
// processing with the options URLs use, case by case from UTS #46's rules.
#include "text/idna.h"
#include "text/idna_tables.h"
#include "text/punycode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dovrin::text::idna_to_ascii;
using dovrin::text::punycode_decode;
using dovrin::text::punycode_encode;

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            char buf[16];
            std::snprintf(buf, sizeof buf, "<U+%04X>", static_cast<unsigned>(c));
            out += buf;
        }
    }
    return out;
}

TEST(Punycode, SamplesOfItsRfc) {
    struct Case {
        const char* what;
        std::u32string decoded;
        std::string encoded;
    };
    const Case cases[] = {
        {"Arabic (Egyptian)",
         U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A\u061F",
         "egbpdaj6bu4bxfgehfvwxn"},
        {"Chinese (simplified)", U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
        {"Chinese (traditional)", U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
        {"Czech, basic code points in both cases",
         U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
        {"Japanese with ASCII", U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
        {"Japanese", U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
        {"ASCII only, a delimiter at the end", U"-> $1.00 <-", "-> $1.00 <--"},
        {"German", U"b\u00FCcher", "bcher-kva"},
        {"beyond the basic plane", U"\U0001F4A9", "ls8h"},
        {"empty", U"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(punycode_encode(c.decoded), c.encoded) << c.what;
        const auto decoded = punycode_decode(c.encoded);
        ASSERT_TRUE(decoded) << c.what;
        EXPECT_EQ(utf8(*decoded), utf8(c.decoded)) << c.what;
    }
}

TEST(Punycode, WhatDoesNotDecode) {
    for (const char* bad : {"a_b", "ls8h=", "-abc", "9", "99999999999999", "\xC3\xA9-kva", "zzzzzzzzzzzzzzzzz",
                            "bcher-k\xC3\xA4"}) {
        EXPECT_EQ(punycode_decode(bad), std::nullopt) << bad;
    }
    // Upper-case digits read as lower-case ones.
    EXPECT_EQ(utf8(punycode_decode("BCHER-KVA").value()), "B<U+00FC>CHER");
}

// The domain's ASCII form, or "! " and why it is refused.
std::string outcome(std::u32string_view domain) {
    auto r = idna_to_ascii(domain);
    return r ? *r : "! " + r.error();
}

struct Case {
    const char* what;
    std::u32string domain;
    std::string expected;
};

void run(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(outcome(c.domain), c.expected) << c.what << ": " << utf8(c.domain);
}

// A label's expected form where only the letters around the case matter.
std::string ace(std::u32string_view label) { return "xn--" + punycode_encode(label).value(); }

constexpr const char* bidi_error = "! host breaks the rule for right-to-left labels";
constexpr const char* joiner_error = "! host breaks the rule for joiners";

TEST(IdnaToAscii, MappingAndNormalization) {
    run({
        {"Chinese", U"\u4F60\u597D\u4F60\u597D", "xn--6qqa088eba"},
        {"upper case mapped", U"B\u00DCcher.Example", "xn--bcher-kva.example"},
        {"sharp s kept (nontransitional)", U"fa\u00DF.de", "xn--fa-hia.de"},
        {"final sigma kept", U"\u03B2\u03CC\u03BB\u03BF\u03C2.com", "xn--nxasmm1c.com"},
        {"full-width letters", U"\uFF27\uFF4F.com", "go.com"},
        {"ideographic full stop separates labels", U"www.foo\u3002bar.com", "www.foo.bar.com"},
        {"ignored code points go", U"GOO\u200B\u2060\uFEFFgoo.com", "googoo.com"},
        {"soft hyphen only: empty", U"\u00AD", ""},
        {"decomposed input composed", U"bu\u0308cher", "xn--bcher-kva"},
        {"STD3 characters pass", U"a_b*\u00E9", ace(U"a_b*\u00E9")},
        {"full-width less-than maps to ASCII", U"a\uFF1Cb\u00E9", ace(U"a<b\u00E9")},
        {"valid symbol", U"\u2603", "xn--n3h"},
        {"test name, Cyrillic", U"\u0438\u0441\u043F\u044B\u0442\u0430\u043D\u0438\u0435", "xn--80akhbyknj4f"},
        {"test name, Korean", U"\uD14C\uC2A4\uD2B8", "xn--9t4b11yi5a"},
        {"test name, Japanese", U"\u4F8B\u3048.\u30C6\u30B9\u30C8", "xn--r8jz45g.xn--zckzah"},
        {"disallowed code point", U"a\u2488b", "! invalid character in the host"},
        {"private use", U"\uE000", "! invalid character in the host"},
        {"replacement character", U"a\uFFFD", "! invalid character in the host"},
        {"unassigned", U"\U000E0080", "! invalid character in the host"},
        {"beyond the code space", std::u32string(1, char32_t{0x110000}), "! invalid character in the host"},
        {"label begins with a mark", U"a.\u0301b", "! invalid label in the host"},
        {"trailing dot kept", U"\u00E9.", "xn--9ca."},
        {"empty labels kept", U"..\u00E9", "..xn--9ca"},
    });
}

TEST(IdnaToAscii, PunycodeLabels) {
    const std::string decomposed = "xn--" + punycode_encode(U"e\u0301x").value();
    const std::string upper = "xn--" + punycode_encode(U"\u00DCx").value();
    const std::string ace_inside = "xn--" + punycode_encode(U"xn--\u00E9").value();
    const std::string dotted = "xn--" + punycode_encode(U"a.\u00E9").value();
    const std::string mark_first = "xn--" + punycode_encode(U"\u0301\u00E9").value();
    const std::u32string e = U".\u00E9";
    auto with = [&](const std::string& label) { return std::u32string(label.begin(), label.end()) + e; };
    run({
        {"valid label decoded and kept", U"xn--9ca.\u00E9", "xn--9ca.xn--9ca"},
        {"upper-case prefix and digits", U"XN--9CA.\u00E9", "xn--9ca.xn--9ca"},
        {"emoji", U"xn--ls8h.\u00E9", "xn--ls8h.xn--9ca"},
        {"nothing after the prefix", U"xn--.\u00E9", "! invalid Punycode in the host"},
        {"not Punycode", U"xn--a_b.\u00E9", "! invalid Punycode in the host"},
        {"decodes to ASCII only", U"xn--abc-.\u00E9", "! invalid Punycode in the host"},
        {"non-ASCII after the prefix", U"xn--\u00E9", "! invalid Punycode in the host"},
        {"decodes to a disallowed code point", U"xn--a.\u00E9", "! invalid label in the host"},
        {"decodes to a form that is not NFC", with(decomposed), "! invalid label in the host"},
        {"decodes to a mapped code point", with(upper), "! invalid label in the host"},
        {"decodes to another prefix", with(ace_inside), "! invalid label in the host"},
        {"decodes to a dot", with(dotted), "! invalid label in the host"},
        {"decodes to a leading mark", with(mark_first), "! invalid label in the host"},
    });
}

TEST(IdnaToAscii, RightToLeftLabels) {
    run({
        {"Arabic test name", U"\u0645\u062B\u0627\u0644.\u0625\u062E\u062A\u0628\u0627\u0631", "xn--mgbh0fb.xn--kgbechtv"},
        {"alef with hamza below composed", U"\u0627\u0655\u062E\u062A\u0628\u0627\u0631", "xn--kgbechtv"},
        {"Yiddish test name, marks inside", U"\u05D1\u05F2\u05B7\u05E9\u05E4\u05BC\u05D9\u05DC.\u05D8\u05E2\u05E1\u05D8",
         "xn--fdbk5d8ap9b8a8d.xn--deba0ad"},
        {"left-to-right label beside", U"a.\u0645\u062B\u0627\u0644", "a.xn--mgbh0fb"},
        {"a label that starts with a digit", U"1.\u0645\u062B\u0627\u0644", bidi_error},
        {"a left-to-right label that ends with a digit of another kind", U"a\u0661.\u05D0", bidi_error},
        {"left-to-right letter in a right-to-left label", U"\u0645\u062B\u0627\u0644a", bidi_error},
        {"European and Arabic digits together", U"\u0627\u0661\u0031", bidi_error},
        {"ends with a neutral", U"\u0627!", bidi_error},
        {"ends with a digit", U"\u0627\u0031", ace(U"\u0627\u0031")},
        {"left-to-right label ending in a neutral", U"a!.\u05D0", bidi_error},
        {"no right-to-left character: no rule", U"1.a!", "1.a!"},
    });
}

TEST(IdnaToAscii, Joiners) {
    run({
        {"zero width joiner after a virama", U"\u0DC1\u0DCA\u200D\u0DBB\u0DD3.com", "xn--10cl1a0b660p.com"},
        {"zero width non-joiner between joining letters", U"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC.com",
         "xn--mgba3gch31f060k.com"},
        {"zero width non-joiner between Latin letters", U"a\u200Cb", joiner_error},
        {"zero width joiner without a virama", U"a\u200Db", joiner_error},
        {"zero width non-joiner at the start", U"\u200C\u0628", joiner_error},
        {"zero width non-joiner after a letter that joins on one side only", U"\u0627\u200C\u0628", joiner_error},
        {"zero width non-joiner before a letter that never joins", U"\u0628\u200C\u0621", joiner_error},
    });
    // Transparent marks between the letters and the joiner do not count.
    const auto with_marks = idna_to_ascii(U"\u0628\u064E\u200C\u064E\u0628");
    ASSERT_TRUE(with_marks) << with_marks.error();
    EXPECT_EQ(utf8(punycode_decode(with_marks->substr(4)).value()), utf8(U"\u0628\u064E\u200C\u064E\u0628"));
}

TEST(IdnaTables, SameUnicodeVersionAsTheMappingTable) {
    EXPECT_STREQ(dovrin::text::idna_tables::version, "15.0.0");
}

}  // namespace
