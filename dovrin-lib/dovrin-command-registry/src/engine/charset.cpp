#include "engine/charset.h"

#include "engine/media_type.h"
#include "text/utf8.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace dovrin {

namespace {

using text::append_utf8;
using text::utf8_lossy;

// windows-1252 as the standard has it: the five bytes that the code page
// leaves unassigned map to the C1 controls of the same value.
std::string decode_windows_1252(std::string_view in) {
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    };
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
        const auto b = static_cast<std::uint8_t>(c);
        append_utf8(out, b >= 0x80 && b < 0xA0 ? high[b - 0x80] : b);
    }
    return out;
}

// ISO-8859-16 is not among ICU's converters; its upper half differs from
// Latin-1 in these places.
std::string decode_iso_8859_16(std::string_view in) {
    static constexpr std::array<char16_t, 96> upper = {
        0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB,
        0x0179, 0x00AD, 0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7,
        0x017E, 0x010D, 0x0219, 0x00BB, 0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102,
        0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
        0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A, 0x0170, 0x00D9, 0x00DA, 0x00DB,
        0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107, 0x00E6, 0x00E7,
        0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
        0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
    };
    std::string out;
    for (char c : in) {
        const auto b = static_cast<std::uint8_t>(c);
        append_utf8(out, b >= 0xA0 ? upper[b - 0xA0] : b);
    }
    return out;
}

std::string decode_user_defined(std::string_view in) {
    std::string out;
    for (char c : in) {
        const auto b = static_cast<std::uint8_t>(c);
        append_utf8(out, b < 0x80 ? b : 0xF780 + b - 0x80);
    }
    return out;
}

const char* icu_name(std::string_view encoding) {
    struct Entry {
        std::string_view encoding;
        const char* icu;
    };
    static constexpr Entry entries[] = {
        {"IBM866", "IBM866"},         {"ISO-8859-2", "ISO-8859-2"},   {"ISO-8859-3", "ISO-8859-3"},
        {"ISO-8859-4", "ISO-8859-4"}, {"ISO-8859-5", "ISO-8859-5"},   {"ISO-8859-6", "ISO-8859-6"},
        {"ISO-8859-7", "ISO-8859-7"}, {"ISO-8859-8", "ISO-8859-8"},   {"ISO-8859-8-I", "ISO-8859-8"},
        {"ISO-8859-10", "ISO-8859-10"}, {"ISO-8859-13", "ISO-8859-13"}, {"ISO-8859-14", "ISO-8859-14"},
        {"ISO-8859-15", "ISO-8859-15"}, {"KOI8-R", "KOI8-R"},
        {"KOI8-U", "KOI8-U"},         {"macintosh", "macintosh"},     {"windows-874", "windows-874"},
        {"windows-1250", "windows-1250"}, {"windows-1251", "windows-1251"},
        {"windows-1253", "windows-1253"}, {"windows-1254", "windows-1254"},
        {"windows-1255", "windows-1255"}, {"windows-1256", "windows-1256"},
        {"windows-1257", "windows-1257"}, {"windows-1258", "windows-1258"},
        {"x-mac-cyrillic", "x-mac-cyrillic"}, {"GBK", "gb18030"},   {"gb18030", "gb18030"},
        {"Big5", "Big5-HKSCS"},       {"EUC-JP", "EUC-JP"},           {"ISO-2022-JP", "ISO-2022-JP"},
        {"Shift_JIS", "windows-31j"}, {"EUC-KR", "windows-949"},      {"UTF-16BE", "UTF-16BE"},
        {"UTF-16LE", "UTF-16LE"},
    };
    for (const auto& e : entries)
        if (e.encoding == encoding) return e.icu;
    return nullptr;
}

struct ConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};

std::string decode_with_icu(std::string_view in, const char* name) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> conv(ucnv_open(name, &status));
    if (U_FAILURE(status)) return utf8_lossy(in);
    // The default to-Unicode action substitutes U+FFFD for malformed input.
    std::vector<UChar> utf16(in.size() * 2 + 16);
    const char* source = in.data();
    const char* source_end = in.data() + in.size();
    UChar* target = utf16.data();
    for (;;) {
        status = U_ZERO_ERROR;
        UChar* target_end = utf16.data() + utf16.size();
        ucnv_toUnicode(conv.get(), &target, target_end, &source, source_end, nullptr, true, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        const auto used = target - utf16.data();
        utf16.resize(utf16.size() * 2);
        target = utf16.data() + used;
    }
    const auto units = static_cast<int32_t>(target - utf16.data());
    std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
    int32_t written = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, utf16.data(), units,
                       0xFFFD, nullptr, &status);
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(written) : 0);
    return out;
}

}  // namespace

std::string decode_to_utf8(std::string_view bytes, std::string_view encoding) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        encoding = "UTF-8";
    } else if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        encoding = "UTF-16LE";
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        encoding = "UTF-16BE";
    }
    if (encoding == "UTF-8") return utf8_lossy(bytes);
    if (encoding == "windows-1252") return decode_windows_1252(bytes);
    if (encoding == "x-user-defined") return decode_user_defined(bytes);
    if (encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string("\xEF\xBF\xBD");
    if (const char* name = icu_name(encoding)) return decode_with_icu(bytes, name);
    return utf8_lossy(bytes);
}

std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    std::string_view encoding = "UTF-8";
    if (content_type) {
        if (auto media = parse_media_type(*content_type)) {
            if (auto label = media->param("charset")) {
                if (auto known = encoding_for_label(*label)) encoding = *known;
            }
        }
    }
    return decode_to_utf8(bytes, encoding);
}

}  // namespace dovrin
