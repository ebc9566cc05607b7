// Labels and names of the encodings.
#include "engine/charset.h"
#include "engine/encoding_indexes.h"

#include <algorithm>
#include <string>

namespace dovrin {

namespace {

constexpr std::string_view names[] = {
    "UTF-8", "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
    "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
    "ISO-8859-15", "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh", "windows-874", "windows-1250",
    "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256",
    "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK", "gb18030", "Big5", "EUC-JP",
    "ISO-2022-JP", "Shift_JIS", "EUC-KR", "replacement", "UTF-16BE", "UTF-16LE", "x-user-defined",
};
static_assert(std::size(names) == static_cast<std::size_t>(Encoding::x_user_defined) + 1);

bool is_ascii_whitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

}  // namespace

std::optional<Encoding> encoding_of_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
    if (label.empty() || label.size() > 32) return std::nullopt;
    std::string key(label);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto* begin = std::begin(encoding_index::labels);
    const auto* end = std::end(encoding_index::labels);
    const auto* it = std::lower_bound(begin, end, key, [](const auto& l, const std::string& k) { return l.label < k; });
    if (it == end || it->label != key) return std::nullopt;
    return it->encoding;
}

std::string_view encoding_name(Encoding encoding) { return names[static_cast<std::size_t>(encoding)]; }

std::optional<std::string_view> encoding_for_label(std::string_view label) {
    if (auto encoding = encoding_of_label(label)) return encoding_name(*encoding);
    return std::nullopt;
}

std::span<const std::string_view> all_encodings() { return names; }

}  // namespace dovrin
