/*
 * Tests the charset decoders and label lookups against hand-made vectors. Labels go through
 * encoding_for_label, bytes through decode_to_utf8 by canonical name, and headers through
 * decode_body_text. Most decode tests fill a Vector table: bytes_of turns its hex into input,
 * utf8_of turns its code points into the expected UTF-8, and check_vectors compares the two. Many
 * vectors pin the error rules: one U+FFFD for each bad sequence, and an ASCII byte that ends a bad
 * sequence is read again. One table check ties the generated indexes to the order that
 * decode_to_utf8 indexes them by.
 */
#include "engine/charset.h"
#include "engine/encoding_indexes.h"
#include "engine/media_type.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

using dovrin::decode_body_text;
using dovrin::decode_to_utf8;
using dovrin::encoding_for_label;

TEST(EncodingLabels, Lookup) {
    struct Case {
        std::string label;
        std::optional<std::string_view> encoding;
    };
    // The cases cover surrounding white space, mixed case, aliases that name another encoding's
    // canonical name, and labels that must find nothing. The empty label, trailing junk ("utf-8
    // x") and a label the standard leaves out ("utf-7") all expect none.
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

// The generated tables line up with what the lookups assume: single-byte
// tables in the order of Encoding, labels sorted for bisection.
TEST(EncodingTables, InTheOrderTheLookupsAssume) {
    namespace ix = dovrin::encoding_index;
    using dovrin::Encoding;
    // decode_to_utf8 picks a single-byte table as single_byte[encoding - ibm866]. If one table
    // were out of place, every single-byte encoding after it would decode with a neighbour's
    // table.
    for (std::size_t i = 0; i < ix::single_byte_count; ++i)
        EXPECT_EQ(ix::single_byte[i].encoding, static_cast<Encoding>(static_cast<std::size_t>(Encoding::ibm866) + i)) << i;
    // Checking the last entry as well catches a table count that stops short of x_mac_cyrillic.
    EXPECT_EQ(ix::single_byte[ix::single_byte_count - 1].encoding, Encoding::x_mac_cyrillic);
    // A pair with a >= b fails the check, so the labels must be strictly ascending: out-of-order
    // entries and duplicate labels both fail.
    EXPECT_TRUE(std::adjacent_find(std::begin(ix::labels), std::end(ix::labels), [](const auto& a, const auto& b) {
                    return a.label >= b.label;
                }) == std::end(ix::labels));
    // Each label is upper-cased and looked up again, so a lookup that compared case-sensitively
    // against the lower-case table would fail here.
    for (const auto& entry : ix::labels) {
        std::string upper(entry.label);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(dovrin::encoding_of_label(upper), entry.encoding) << entry.label;
    }
}

// Each case decodes by canonical name. A name that is not canonical is decoded as UTF-8, so a
// misspelt name here would quietly test UTF-8 instead.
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

// Bytes written as hex pairs ("85 40"), expected text as code points.
struct Vector {
    // Used only in failure messages.
    const char* what;
    std::string_view encoding;
    std::string_view hex;
    std::vector<char32_t> text;
};

// Reads two hex digits every three characters, so pairs must be split by exactly one separator. An
// empty string gives no bytes, and a pair that is not hex makes std::stoi throw.
std::string bytes_of(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 3)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Builds the expected text with the same append_utf8 that the decoders' Output uses.
std::string utf8_of(const std::vector<char32_t>& text) {
    std::string out;
    for (char32_t c : text) dovrin::text::append_utf8(out, c);
    return out;
}

// Failures name the encoding and the vector, because one table mixes many cases.
void check_vectors(std::span<const Vector> vectors) {
    for (const auto& v : vectors)
        EXPECT_EQ(decode_to_utf8(bytes_of(v.hex), v.encoding), utf8_of(v.text)) << v.encoding << ": " << v.what;
}

// One expected U+FFFD; each R in a vector stands for one error the decoder must emit.
constexpr char32_t R = 0xFFFD;

// "fc 41" shows that an unmapped high byte costs only itself: the single-byte decoder has no
// sequences, so the following 'A' is never at risk.
TEST(Decode, SingleByteEncodingsUseTheirIndexes) {
    const Vector vectors[] = {
        {"ASCII half unchanged", "KOI8-U", "41 7f", {'A', 0x7F}},
        {"koi8-u short u", "KOI8-U", "ae", {0x045E}},
        {"koi8-r box drawing", "KOI8-R", "ae", {0x255D}},
        {"windows-874 unassigned", "windows-874", "db", {R}},
        {"windows-874 unassigned before ASCII", "windows-874", "fc 41", {R, 'A'}},
        {"windows-874 C1 kept", "windows-874", "81", {0x0081}},
        {"windows-1252 euro and C1", "windows-1252", "80 81 9d", {0x20AC, 0x0081, 0x009D}},
        {"windows-1253 unassigned", "windows-1253", "aa d2 ff", {R, R, R}},
        {"windows-1255 unassigned", "windows-1255", "d9", {R}},
        {"iso-8859-3 unassigned", "ISO-8859-3", "a5 a1", {R, 0x0126}},
        {"iso-8859-6 unassigned", "ISO-8859-6", "a1 c1", {R, 0x0621}},
        {"iso-8859-8-i shares iso-8859-8", "ISO-8859-8-I", "e0 bf", {0x05D0, R}},
        {"iso-8859-16", "ISO-8859-16", "a1 a4 de", {0x0104, 0x20AC, 0x021A}},
        {"ibm866", "IBM866", "80 db", {0x0410, 0x2588}},
        {"macintosh", "macintosh", "db", {0x20AC}},
        {"x-mac-cyrillic", "x-mac-cyrillic", "80 a2", {0x0410, 0x0490}},
        {"x-user-defined", "x-user-defined", "61 80 ff", {'a', 0xF780, 0xF7FF}},
    };
    check_vectors(vectors);
}

// Four-byte pointers are (b1-0x81)*12600 + (b2-0x30)*1260 + (b3-0x81)*10 + (b4-0x30). For example,
// 81 35 f4 37 gives 0 + 6300 + 1150 + 7 = 7457, the special case. 84 31 a5 30 gives 39420, inside
// the gap above 39419. e3 32 9a 36 gives 1237576, one past 1237575. In "81 30 81 41" the bad
// fourth byte gives back three bytes, so '0' is read as ASCII and 81 41 then decodes as a two-byte
// pair.
TEST(Decode, Gb18030AndGbk) {
    const Vector vectors[] = {
        {"0x80 is the euro sign", "GBK", "80", {0x20AC}},
        {"0x80 in gb18030", "gb18030", "80", {0x20AC}},
        {"two bytes", "GBK", "c4 e3", {0x4F60}},
        {"two bytes mapped to the vertical comma", "gb18030", "a6 d9", {0xFE10}},
        {"four bytes, first range", "gb18030", "81 30 81 30", {0x0080}},
        {"four bytes, pointer 7457", "gb18030", "81 35 f4 37", {0xE7C7}},
        {"four bytes, last BMP pointer", "gb18030", "84 31 a4 39", {0xFFFF}},
        {"four bytes, first astral", "gb18030", "90 30 81 30", {0x10000}},
        {"four bytes, last astral", "gb18030", "e3 32 9a 35", {0x10FFFF}},
        {"four bytes beyond the last", "gb18030", "e3 32 9a 36 41", {R, 'A'}},
        {"four bytes in the gap", "gb18030", "84 31 a5 30", {R}},
        {"lead then ASCII: the ASCII byte stays", "gb18030", "81 20", {R, ' '}},
        {"lead then DEL", "GBK", "81 7f", {R, 0x7F}},
        {"lead then 0xFF", "GBK", "81 ff 41", {R, 'A'}},
        {"0xFF alone", "GBK", "ff", {R}},
        {"second byte a digit, third not a lead", "gb18030", "81 30 41", {R, '0', 'A'}},
        {"third byte read again after a bad fourth", "gb18030", "81 30 81 41", {R, '0', 0x4E04}},
        {"end after the lead", "gb18030", "41 81", {'A', R}},
        {"end after two", "gb18030", "81 30", {R}},
        {"end after three", "gb18030", "81 30 81", {R}},
    };
    check_vectors(vectors);
}

// Pointers are (lead-0x81)*157 + (trail - offset), with offset 0x40 below 0x7F and 0x62 above. So
// 88 62 gives 7*157 + 34 = 1133, and 88 a3 gives 1099 + 65 = 1164: two of the four pointers that
// emit a letter and a combining mark.
TEST(Decode, Big5) {
    const Vector vectors[] = {
        {"two bytes", "Big5", "a4 40 41", {0x4E00, 'A'}},
        {"beyond the BMP", "Big5", "87 45", {0x27267}},
        {"E with macron", "Big5", "88 62", {0x00CA, 0x0304}},
        {"E with caron", "Big5", "88 64", {0x00CA, 0x030C}},
        {"e with macron", "Big5", "88 a3", {0x00EA, 0x0304}},
        {"e with caron", "Big5", "88 a5", {0x00EA, 0x030C}},
        {"unmapped pointer before ASCII", "Big5", "81 41", {R, 'A'}},
        {"trail out of range: ASCII stays", "Big5", "a4 7f", {R, 0x7F}},
        {"trail out of range, not ASCII", "Big5", "a4 ff 41", {R, 'A'}},
        {"0x80 and 0xFF", "Big5", "80 ff", {R, R}},
        {"end after the lead", "Big5", "a4", {R}},
    };
    check_vectors(vectors);
}

// After 0x8F, only a byte from 0xA1 to 0xFE sets the jis0212 flag, and the flag is cleared once
// that pair is decoded, so "a4 a2" after a jis0212 character uses jis0208 again.
TEST(Decode, EucJp) {
    const Vector vectors[] = {
        {"jis0208", "EUC-JP", "a4 a2", {0x3042}},
        {"half-width katakana", "EUC-JP", "8e b1", {0xFF71}},
        {"jis0212", "EUC-JP", "8f b0 a1", {0x4E02}},
        {"jis0212 flag ends with its character", "EUC-JP", "8f a2 af a4 a2", {0x02D8, 0x3042}},
        {"0x80", "EUC-JP", "80", {R}},
        {"lead then ASCII", "EUC-JP", "a4 41", {R, 'A'}},
        {"0x8E then ASCII", "EUC-JP", "8e 41", {R, 'A'}},
        {"jis0212 lead then ASCII", "EUC-JP", "8f a1 41", {R, 'A'}},
        {"lead then 0xFF", "EUC-JP", "a1 ff", {R}},
        {"end after the lead", "EUC-JP", "a4", {R}},
    };
    check_vectors(vectors);
}

// "escape cut at the end" gives back the '(' together with the end of input, so the '(' is printed
// in the ASCII state before the end returns. In "two escapes in a row" the output flag is still
// set from the first escape when the second one completes, which gives the one U+FFFD.
TEST(Decode, Iso2022Jp) {
    const Vector vectors[] = {
        {"ASCII", "ISO-2022-JP", "61 62", {'a', 'b'}},
        {"jis0208 and back", "ISO-2022-JP", "1b 24 42 24 22 1b 28 42 61", {0x3042, 'a'}},
        {"jis0208 by ESC $ @", "ISO-2022-JP", "1b 24 40 24 22", {0x3042}},
        {"roman", "ISO-2022-JP", "1b 28 4a 5c 7e 41", {0x00A5, 0x203E, 'A'}},
        {"katakana", "ISO-2022-JP", "1b 28 49 31", {0xFF71}},
        {"katakana out of range", "ISO-2022-JP", "1b 28 49 60", {R}},
        {"byte above 0x7F", "ISO-2022-JP", "80 61", {R, 'a'}},
        {"shift out", "ISO-2022-JP", "0e", {R}},
        {"ESC then a letter: the letter stays", "ISO-2022-JP", "1b 41", {R, 'A'}},
        {"unknown escape: both bytes stay", "ISO-2022-JP", "1b 28 5a", {R, '(', 'Z'}},
        {"ESC at the end", "ISO-2022-JP", "61 1b", {'a', R}},
        {"escape cut at the end", "ISO-2022-JP", "1b 28", {R, '('}},
        {"two escapes in a row", "ISO-2022-JP", "1b 28 42 1b 28 4a 61", {R, 'a'}},
        {"unmapped pointer", "ISO-2022-JP", "1b 24 42 29 21", {R}},
        {"ESC after a lead byte", "ISO-2022-JP", "1b 24 42 24 1b 28 42 61", {R, 'a'}},
        {"bad trail byte", "ISO-2022-JP", "1b 24 42 24 0a", {R}},
        {"bad lead byte", "ISO-2022-JP", "1b 24 42 0a", {R}},
        {"end after a lead byte", "ISO-2022-JP", "1b 24 42 24", {R}},
    };
    check_vectors(vectors);
}

// Browser engines decode these differently from one another and from the
// standard; the decoders follow the standard, and these pin it.
TEST(Decode, WhereBrowsersDifferTheStandardHolds) {
    // In the first vector, the failed escape gives back "( D" to the jis0208 lead-byte state. In
    // the second, 0x8F followed by 0x8F never sets the jis0212 flag, and the non-ASCII second 0x8F
    // is dropped with its error, so "b4 b0" decodes through jis0208.
    const Vector vectors[] = {
        {"jis0208, then an escape to no known set", "ISO-2022-JP", "1b 24 42 1b 28 44", {R, R}},
        {"jis0212 lead, then a jis0208 pair", "EUC-JP", "8f 8f b4 b0", {R, 0x5B8C}},
        {"one pointer, two code points", "Big5", "88 62", {0x00CA, 0x0304}},
    };
    check_vectors(vectors);
}

// Pointers are (lead - lead_offset)*188 + (trail - offset). So f0 40 gives 47*188 + 0 = 8836,
// which becomes U+E000, and f9 fc gives 10528 + 187 = 10715, which becomes U+E000 + 1879 = U+E757:
// the two ends of the Private Use mapping. "JSON survives" checks that the ']' after a bad pair is
// given back.
TEST(Decode, ShiftJis) {
    const Vector vectors[] = {
        {"two bytes", "Shift_JIS", "82 a0", {0x3042}},
        {"0x80 passes through", "Shift_JIS", "80", {0x0080}},
        {"0xA0 and 0xFD", "Shift_JIS", "a0 fd", {R, R}},
        {"half-width katakana", "Shift_JIS", "b1", {0xFF71}},
        {"unmapped pointer: the ASCII byte stays", "Shift_JIS", "85 40", {R, '@'}},
        {"JSON survives", "Shift_JIS", "5b 22 61 85 5d", {'[', '"', 'a', R, ']'}},
        {"user-defined area start", "Shift_JIS", "f0 40", {0xE000}},
        {"user-defined area end", "Shift_JIS", "f9 fc", {0xE757}},
        {"lead then DEL", "Shift_JIS", "81 7f", {R, 0x7F}},
        {"lead then 0xFD", "Shift_JIS", "81 fd 41", {R, 'A'}},
        {"end after the lead", "Shift_JIS", "81", {R}},
    };
    check_vectors(vectors);
}

// Unlike Big5, the trail range starts at 0x41, so the ' ' after lead b0 is outside the range and
// is given back after the error.
TEST(Decode, EucKr) {
    const Vector vectors[] = {
        {"two bytes", "EUC-KR", "b0 a1", {0xAC00}},
        {"extended lead and trail", "EUC-KR", "81 41", {0xAC02}},
        {"unmapped pointer: the ASCII byte stays", "EUC-KR", "c9 41", {R, 'A'}},
        {"0x80 and 0xFF", "EUC-KR", "80 ff", {R, R}},
        {"trail out of range, not ASCII", "EUC-KR", "b0 ff 41", {R, 'A'}},
        {"lead then ASCII below the trail range", "EUC-KR", "b0 20", {R, ' '}},
        {"end after the lead", "EUC-KR", "b0", {R}},
    };
    check_vectors(vectors);
}

// "high surrogate and an odd byte at the end" gives one U+FFFD, not two: the end check emits a
// single error whether a lone byte, a pending surrogate or both remain.
TEST(Decode, Utf16) {
    const Vector vectors[] = {
        {"little-endian", "UTF-16LE", "68 00 e9 00", {'h', 0xE9}},
        {"big-endian", "UTF-16BE", "00 68 00 e9", {'h', 0xE9}},
        {"surrogate pair LE", "UTF-16LE", "3d d8 00 de", {0x1F600}},
        {"surrogate pair BE", "UTF-16BE", "d8 3d de 00", {0x1F600}},
        {"high surrogate then a letter: the letter stays", "UTF-16LE", "3d d8 41 00", {R, 'A'}},
        {"high surrogate then a letter BE", "UTF-16BE", "d8 3d 00 41", {R, 'A'}},
        {"two high surrogates then a low", "UTF-16LE", "3d d8 3d d8 00 de", {R, 0x1F600}},
        {"lone low surrogate", "UTF-16LE", "00 de 41 00", {R, 'A'}},
        {"high surrogate at the end", "UTF-16LE", "3d d8", {R}},
        {"high surrogate and an odd byte at the end", "UTF-16LE", "3d d8 41", {R}},
        {"odd byte at the end", "UTF-16BE", "00 68 00", {'h', R}},
    };
    check_vectors(vectors);
}

// A mark beats even the replacement encoding: FF FE switches it to UTF-16LE, and the empty rest
// decodes to "", not U+FFFD.
TEST(Decode, ByteOrderMarkWinsAndIsDropped) {
    EXPECT_EQ(decode_to_utf8("\xef\xbb\xbfhi", "windows-1252"), "hi");
    EXPECT_EQ(decode_to_utf8(std::string("\xff\xfeh\0", 4), "UTF-8"), "h");
    EXPECT_EQ(decode_to_utf8(std::string("\xfe\xff\0h", 4), "UTF-16LE"), "h");
    EXPECT_EQ(decode_to_utf8(std::string("\xff\xfe", 2), "replacement"), "");
}

// UTF-8 goes to text::utf8_lossy, so these cases pin its error counts: one U+FFFD for a truncated
// sequence, and one for each byte of a surrogate, an overlong form or a code point above U+10FFFF.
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
    // An odd final byte of UTF-16 is left in lead_byte at the end, which gives one error.
    EXPECT_EQ(decode_to_utf8(std::string("h\0i", 3), "UTF-16LE"), "h" + r);  // odd byte at the end
}

// decode_body_text falls back to UTF-8 whenever the header is absent, the media type does not
// parse, charset is missing, or the label is unknown. So in every failing case the UTF-8 bytes of
// é decode as é, whichever step refused.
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
    // The cases pin JSON as the json subtype or a +json suffix, in any case. Other types, a
    // near-miss subtype, a parameter without a value, a stray control byte, an empty header and an
    // absent header all expect false.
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
