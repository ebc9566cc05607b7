#pragma once
// Turning a response body into text by the charset its Content-Type names,
// the way browsers do (WHATWG Encoding Standard "decode").

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovrin {

// The standard's encodings, in its order. The single-byte ones stand
// together, from ibm866 to x_mac_cyrillic.
enum class Encoding : std::uint8_t {
    utf_8,
    ibm866, iso_8859_2, iso_8859_3, iso_8859_4, iso_8859_5, iso_8859_6, iso_8859_7, iso_8859_8, iso_8859_8_i,
    iso_8859_10, iso_8859_13, iso_8859_14, iso_8859_15, iso_8859_16, koi8_r, koi8_u, macintosh, windows_874,
    windows_1250, windows_1251, windows_1252, windows_1253, windows_1254, windows_1255, windows_1256,
    windows_1257, windows_1258, x_mac_cyrillic,
    gbk, gb18030, big5, euc_jp, iso_2022_jp, shift_jis, euc_kr, replacement, utf_16be, utf_16le, x_user_defined,
};

// The encoding a WHATWG label names (case and surrounding white space
// ignored); none for a label the standard does not define.
[[nodiscard]] std::optional<Encoding> encoding_of_label(std::string_view label);
// The encoding's canonical name ("UTF-8", "Shift_JIS", ...).
[[nodiscard]] std::string_view encoding_name(Encoding encoding);
// The canonical name of the encoding a label names.
[[nodiscard]] std::optional<std::string_view> encoding_for_label(std::string_view label);

// Every canonical name, in the order of Encoding.
[[nodiscard]] std::span<const std::string_view> all_encodings();

// Decodes `bytes` in `encoding` to UTF-8. A byte-order mark at the start wins
// over the encoding and is dropped; malformed sequences become U+FFFD.
[[nodiscard]] std::string decode_to_utf8(std::string_view bytes, Encoding encoding);
// The same by canonical name; a name that is none is taken as UTF-8.
[[nodiscard]] std::string decode_to_utf8(std::string_view bytes, std::string_view encoding);

// The body's text: the encoding comes from the "charset" parameter of
// `content_type` when the header parses as a media type and the label is
// known, else UTF-8.
[[nodiscard]] std::string decode_body_text(std::string_view bytes,
                                           std::optional<std::string_view> content_type);

}  // namespace dovrin
