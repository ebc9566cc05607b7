// NFC against the Unicode Character Database's own conformance file.
#include "text/normalize.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using dovrin::text::nfc;

std::u32string code_points(const std::string& field) {
    std::u32string out;
    std::istringstream in(field);
    std::string hex;
    while (in >> hex) out += static_cast<char32_t>(std::stoul(hex, nullptr, 16));
    return out;
}

std::string show(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%s%04X", out.empty() ? "" : " ", static_cast<unsigned>(c));
        out += buf;
    }
    return out;
}

// Each line: source; NFC; NFD; NFKC; NFKD. NFC must give column 2 for
// columns 1 to 3 and column 4 for columns 4 and 5. Code points that part 1
// does not list are their own NFC.
TEST(Nfc, NormalizationTestFile) {
    std::ifstream file(DOVRIN_NORMALIZATION_TEST);
    ASSERT_TRUE(file) << "cannot open " << DOVRIN_NORMALIZATION_TEST;
    std::string line, part;
    std::set<char32_t> part1;
    int lines = 0, mismatches = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '@') {
            part = line.substr(0, line.find(' '));
            continue;
        }
        std::vector<std::u32string> c;
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && std::getline(fields, field, ';'); ++i) c.push_back(code_points(field));
        ASSERT_EQ(c.size(), 5u) << line;
        ++lines;
        if (part == "@Part1") part1.insert(c[0][0]);
        const std::pair<int, int> checks[] = {{0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 3}};
        for (auto [from, to] : checks) {
            const auto got = nfc(c[from]);
            if (got != c[to] && ++mismatches <= 20)
                ADD_FAILURE() << "NFC(" << show(c[from]) << ") = " << show(got) << ", expected " << show(c[to]);
        }
    }
    EXPECT_GT(lines, 10000);
    EXPECT_EQ(mismatches, 0);
    int unchanged_mismatches = 0;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if ((cp >= 0xD800 && cp <= 0xDFFF) || part1.contains(cp)) continue;
        const std::u32string one(1, cp);
        if (nfc(one) != one && ++unchanged_mismatches <= 20) ADD_FAILURE() << "NFC(" << show(one) << ") changed";
    }
    EXPECT_EQ(unchanged_mismatches, 0);
}

TEST(Nfc, EdgesOfTheAlgorithm) {
    struct Case {
        const char* what;
        std::u32string in, out;
    };
    const Case cases[] = {
        {"empty", U"", U""},
        {"leading non-starter stays, blocks nothing after a starter", U"\u0301a\u0301", U"\u0301\u00E1"},
        {"marks reordered by class before composing", U"a\u0301\u0323", U"\u1EA1\u0301"},
        {"Hangul syllable from jamo", U"\u1100\u1161\u11A8", U"\uAC01"},
        {"Hangul LV then a non-T jamo", U"\uAC00\u1161", U"\uAC00\u1161"},
        {"composition exclusion", U"\u0915\u093C", U"\u0915\u093C"},
        {"singleton", U"\u212B", U"\u00C5"},
        {"beyond the code space passes", std::u32string(1, char32_t{0x110000}), std::u32string(1, char32_t{0x110000})},
    };
    for (const auto& c : cases) EXPECT_EQ(show(nfc(c.in)), show(c.out)) << c.what;
}

}  // namespace
