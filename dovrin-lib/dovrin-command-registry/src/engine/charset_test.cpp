#include "engine/charset.h"
#include "engine/media_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using dovrin::decode_body_text;
using dovrin::decode_to_utf8;
using dovrin::encoding_for_label;

TEST(EncodingLabels, Lookup) {
    struct Case {
        std::string label;
        std::optional<std::string_view> encoding;
    };
    const Case cases[] = {
        {"utf-8", "UTF-8"},          {"UTF8", "UTF-8"},
        {" \tISO-8859-1\n", "windows-1252"}, {"latin1", "windows-1252"},
        {"us-ascii", "windows-1252"}, {"iso-8859-9", "windows-1254"},
        {"gb2312", "GBK"},           {"GB18030", "gb18030"},
        {"utf-16", "UTF-16LE"},      {"unicodefffe", "UTF-16BE"},
        {"ms932", "Shift_JIS"},      {"iso-2022-kr", "replacement"},
        {"x-user-defined", "x-user-defined"}, {"koi8-ru", "KOI8-U"},
        {"no-such-label", std::nullopt}, {"", std::nullopt},
        {"utf-8 x", std::nullopt},   {"utf-7", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(encoding_for_label(c.label), c.encoding) << '"' << c.label << '"';
}

TEST(Decode, EachEncodingDecodesItsOwnBytes) {
    struct Case {
        std::string_view encoding;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"UTF-8", "caf\xc3\xa9", "café"},
        {"windows-1252", "\x80\x81\xe9", "€\xc2\x81" "é"},
        {"ISO-8859-15", "\xa4", "€"},
        {"ISO-8859-16", "\xa1\xde\x41", "ĄȚA"},
        {"ISO-8859-8-I", "\xe0", "א"},
        {"IBM866", "\x80", "А"},
        {"KOI8-R", "\xc1", "а"},
        {"KOI8-U", "\xa4", "є"},
        {"macintosh", "\x80", "Ä"},
        {"x-mac-cyrillic", "\x80", "А"},
        {"windows-874", "\xa1", "ก"},
        {"windows-1251", "\xc0", "А"},
        {"GBK", "\xc4\xe3", "你"},
        {"gb18030", "\x81\x30\x81\x30", "\xc2\x80"},
        {"Big5", "\xa4\x40", "一"},
        {"EUC-JP", "\xa4\xa2", "あ"},
        {"ISO-2022-JP", "\x1b$B$\"\x1b(B", "あ"},
        {"Shift_JIS", "\x82\xa0", "あ"},
        {"EUC-KR", "\xb0\xa1", "가"},
        {"UTF-16LE", std::string("h\0i\0", 4), "hi"},
        {"UTF-16BE", std::string("\0h\0i", 4), "hi"},
        {"x-user-defined", "a\x80", "a\xef\x9e\x80"},
        {"replacement", "abc", "\xef\xbf\xbd"},
        {"replacement", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_to_utf8(c.bytes, c.encoding), c.text) << c.encoding;
}

TEST(Decode, ByteOrderMarkWinsAndIsDropped) {
    EXPECT_EQ(decode_to_utf8("\xef\xbb\xbfhi", "windows-1252"), "hi");
    EXPECT_EQ(decode_to_utf8(std::string("\xff\xfeh\0", 4), "UTF-8"), "h");
    EXPECT_EQ(decode_to_utf8(std::string("\xfe\xff\0h", 4), "UTF-16LE"), "h");
    EXPECT_EQ(decode_to_utf8(std::string("\xff\xfe", 2), "replacement"), "");
}

TEST(Decode, MalformedUtf8BecomesReplacementCharacters) {
    const std::string r = "\xef\xbf\xbd";
    struct Case {
        std::string bytes, text;
    };
    const Case cases[] = {
        {"a\xff" "b", "a" + r + "b"},
        {"\xe2\x82", r},                   // truncated at the end: one
        {"\xf0\x9f\x98x", r + "x"},        // truncated before ASCII: one
        {"\xed\xa0\x80", r + r + r},       // surrogate: each byte
        {"\xc0\xaf", r + r},               // overlong
        {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_to_utf8(c.bytes, "UTF-8"), c.text);
    EXPECT_EQ(decode_to_utf8(std::string("h\0i", 3), "UTF-16LE"), "h" + r);  // odd byte at the end
}

TEST(Decode, CharsetComesFromTheContentType) {
    struct Case {
        std::optional<std::string> content_type;
        std::string bytes, text;
    };
    const Case cases[] = {
        {"text/plain; charset=iso-8859-1", "\xe9", "é"},
        {"text/plain; CHARSET=\"Windows-1251\"", "\xc0", "А"},
        {"text/plain; charset=no-such", "\xc3\xa9", "é"},
        {"text/plain", "\xc3\xa9", "é"},
        {std::nullopt, "\xc3\xa9", "é"},
        {"not a media type; charset=iso-8859-1", "\xc3\xa9", "é"},
        {"text/plain; charset=iso-8859-1\x01", "\xc3\xa9", "é"},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> ct;
        if (c.content_type) ct = *c.content_type;
        EXPECT_EQ(decode_body_text(c.bytes, ct), c.text) << c.content_type.value_or("(none)");
    }
}

TEST(MediaType, JsonContentTypes) {
    struct Case {
        std::optional<std::string> header;
        bool json;
    };
    const Case cases[] = {
        {"application/json", true},
        {"APPLICATION/JSON; charset=utf-8", true},
        {"application/vnd.api+json", true},
        {"application/ld+JSON ; q=1", true},
        {"application/json;", true},
        {"text/json", false},
        {"application/jsonx", false},
        {"application/json+xml", false},
        {"text/plain", false},
        {"application", false},
        {"application/json; charset", false},
        {"application/json\x7f", false},
        {"", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> h;
        if (c.header) h = *c.header;
        EXPECT_EQ(dovrin::is_json_content_type(h), c.json) << c.header.value_or("(none)");
    }
}

}  // namespace
