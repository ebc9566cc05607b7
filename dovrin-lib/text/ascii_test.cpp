#include "text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using dovrin::text::ascii_lower;
using dovrin::text::for_each_list_element;
using dovrin::text::hex_digit_value;
using dovrin::text::is_token_char;
using dovrin::text::percent_decode;

TEST(Ascii, LowerChangesOnlyAsciiLetters) {
    // Bytes above 0x7F stay, whatever the process's locale makes of them.
    EXPECT_EQ(ascii_lower("Content-TYPE: Ä \xC4\xD6 @[`{"), "content-type: \xC3\x84 \xC4\xD6 @[`{");
    EXPECT_EQ(ascii_lower(std::string_view("A\0Z", 3)), std::string("a\0z", 3));
}

TEST(Ascii, HexDigitValues) {
    const std::string digits = "0123456789abcdefABCDEF";
    const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
    for (std::size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(hex_digit_value(digits[i]), values[i]) << digits[i];
    for (char c : std::string("gG/:@`\x80\xFF ")) EXPECT_EQ(hex_digit_value(c), -1) << int(c);
}

TEST(Ascii, TokenCharacters) {
    for (char c : std::string("azAZ09!#$%&'*+-.^_`|~")) EXPECT_TRUE(is_token_char(c)) << c;
    for (char c : std::string(" \t\"(),/:;<=>?@[\\]{}\x7F\x80\xE9")) EXPECT_FALSE(is_token_char(c)) << int(c);
    EXPECT_FALSE(is_token_char('\0'));
}

TEST(Ascii, PercentDecode) {
    struct Case {
        const char* what;
        std::string in, out;
    };
    const Case cases[] = {
        {"both cases of digits", "%41%6a%6A", "Ajj"},
        {"a byte above 0x7F", "caf%C3%A9", "caf\xC3\xA9"},
        {"a zero byte", "a%00b", std::string("a\0b", 3)},
        {"one digit at the end", "a%4", "a%4"},
        {"a lone percent at the end", "a%", "a%"},
        {"not hex", "%zz%4g", "%zz%4g"},
        {"the percent itself", "%2541", "%41"},
        {"a percent before an escape", "%%41", "%A"},
        {"other bytes as they are", "a+b c\xFF", "a+b c\xFF"},
        {"nothing", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.what;
}

TEST(Ascii, Trimming) {
    EXPECT_EQ(dovrin::text::trim_blanks(" \t a b \t "), "a b");
    EXPECT_EQ(dovrin::text::trim_blanks("\r\na\r\n"), "\r\na\r\n");
    EXPECT_EQ(dovrin::text::trim_blanks_and_line_ends("\r\n\t a\nb \r\n"), "a\nb");
    EXPECT_EQ(dovrin::text::trim_blanks_and_line_ends(" \r\n\t"), "");
    EXPECT_EQ(dovrin::text::trim_blanks_and_line_ends("\va\f"), "\va\f");
}

TEST(Ascii, ListElements) {
    struct Case {
        const char* what;
        std::string in;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"one", "chunked", {"chunked"}},
        {"blanks around", " \tgzip ,  chunked\t", {"gzip", "chunked"}},
        {"empty elements skipped", ",, close,,keep-alive ,", {"close", "keep-alive"}},
        {"blanks inside kept", "a b, c", {"a b", "c"}},
        {"only commas and blanks", " , \t,", {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for_each_list_element(c.in, [&](std::string_view e) { got.emplace_back(e); });
        EXPECT_EQ(got, c.out) << c.what;
    }
}

}  // namespace
